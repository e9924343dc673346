/*
 * Shows the result of a translation run as an overlay on its parent widget and writes the matching
 * report files. showReport is the entry point: materializeReportFiles first fills in paths and
 * writes the files, then the labels and links are set from the completed report, which stays in
 * m_report for the buttons. The same reportText serves the summary file and the clipboard. The
 * overlay follows its parent's size through an event filter, and closing only hides it, so one
 * instance can show many reports.
 */
#include "TranslationCompletionDialog.h"

#include "PlainText.h"
#include "WindowChrome.h"
#include "cad/pipeline/UnresolvedTranslationReport.h"
#include "translation/resources/GlossaryCsvCodec.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>

#include <cmath>

namespace {

using Report = TranslationCompletionReport;

QString number(int value)
{
    // A negative count means unknown and shows as dashes, while 0 is a real value and prints as
    // "0".
    return value < 0 ? QStringLiteral("--") : QString::number(value);
}

QString validationText(const Report &report)
{
    // Tested first, so a cancelled run reads as unfinished even when some of its files failed.
    if (report.tone == Report::Cancelled)
        return QObject::tr("未完成");
    if (report.tone == Report::Failed || report.failedFiles > 0)
        return QObject::tr("未通过");
    return QObject::tr("已通过");
}

QString billedText(qint64 pages)
{
    return pages < 0 ? QStringLiteral("--") : QObject::tr("%1 页").arg(pages);
}

QString chargeText(const Report &report)
{
    return report.billingText.isEmpty() ? QObject::tr("未产生扣费") : report.billingText;
}

QString balanceText(const Report &report)
{
    // The flag decides, not the number, so a known balance of 0 is still printed.
    return report.balanceKnown ? QObject::tr("%1 点").arg(report.balancePoints) : QStringLiteral("--");
}

QString orDashes(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("--") : text;
}

bool writeWhole(const QString &path, const QByteArray &bytes)
{
    // QSaveFile writes to a temporary file and replaces the target only in commit(). A failure on
    // the way leaves an earlier report at this path as it was, and a reader does not meet a
    // half-written one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Makes a folder-name part that is also valid on Windows from the run's base name or, when that is
// blank, from the output's own name. An output file "plan.v2.dwg" gives "plan.v2", because
// completeBaseName drops just the last suffix, and "a:b?" becomes "a_b_".
QString reportStem(const Report &report, const QFileInfo &output, bool outputIsFolder)
{
    QString stem = report.outputBaseName.trimmed();
    if (stem.isEmpty())
        stem = outputIsFolder ? output.fileName() : output.completeBaseName();
    stem = stem.trimmed();
    for (QChar &c : stem) {
        if (QStringLiteral("<>:\"/\\|?*").contains(c) || c.unicode() < 0x20)
            c = QLatin1Char('_');
    }
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    stem.replace(spaces, QStringLiteral(" "));
    // Windows drops trailing dots and spaces from names, so they go before the tests below: "..."
    // ends up empty and becomes "translation", and "con." becomes "con", which the device-name
    // test then catches and turns into "_con".
    while (!stem.isEmpty() && (stem.endsWith(QLatin1Char('.')) || stem.endsWith(QLatin1Char(' '))))
        stem.chop(1);
    if (stem.isEmpty())
        stem = QStringLiteral("translation");
    static const QRegularExpression reserved(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])$"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (reserved.match(stem).hasMatch())
        stem.prepend(QLatin1Char('_'));
    // The cut keeps the folder name, and with it the paths of the report files inside, from
    // growing with a very long document name.
    return stem.left(72);
}

// Reduces a run id to at most eight ASCII letters and digits for the folder name: "run-7f3a-91c2"
// becomes "run7f3a9". An id with none of these characters gets a random one instead, so the part
// is never empty.
QString idPart(const QString &runId)
{
    QString id;
    for (const QChar c : runId)
        if ((c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            id += c;
    if (id.isEmpty())
        id = QUuid::createUuid().toString(QUuid::Id128);
    return id.left(8);
}

// Drops blank and repeated hints and keeps the order of first appearance. The comparison ignores
// case and compatibility forms such as full-width letters: "ABC", " abc " and "ＡＢＣ" share one key,
// and the first is kept with its own spelling, trimmed.
QStringList uniqueHints(const QStringList &hints)
{
    QStringList kept;
    QSet<QString> keys;
    for (const QString &hint : hints) {
        const QString trimmed = hint.trimmed();
        const QString key = trimmed.normalized(QString::NormalizationForm_KC).toCaseFolded();
        if (key.isEmpty() || keys.contains(key))
            continue;
        keys.insert(key);
        kept << trimmed;
    }
    return kept;
}

// Builds the issues file: a head with the counts, then one block for each failure, then the hints.
// With hintCount at -1, two hints and one failure count as 3; a count of 0 or more given by the
// caller wins over the lists, and the same holds for reviewCount.
QByteArray issuesText(const Report &report)
{
    const int notes = report.hintCount >= 0 ? report.hintCount : int(report.hints.size() + report.failures.size());
    const int reviews = report.reviewCount >= 0 ? report.reviewCount
                                                : int(report.unresolvedRecords.size() + report.reviewRecords.size());
    QStringList head;
    if (notes > 0)
        head << QObject::tr("处理提示：%1 项").arg(notes);
    if (reviews > 0)
        head << QObject::tr("文本复核：%1 条").arg(reviews);
    head << QObject::tr("记录合计：%1 项").arg(notes + reviews);
    QString text = head.join(QLatin1Char('\n'));
    QSet<QString> artifacts;
    for (const CadFailureArtifact &failure : report.failures) {
        // Failures that point to the same artifact are written once. The path is cleaned and
        // lower-cased, so "out/./A.txt" and "out/a.txt" match. A failure without an artifact path
        // has no key and is always written.
        const QString key = failure.artifactPath.isEmpty() ? QString() : QDir::cleanPath(failure.artifactPath).toLower();
        if (!key.isEmpty()) {
            if (artifacts.contains(key))
                continue;
            artifacts.insert(key);
        }
        // All seven values go into one arg() call, which replaces the markers in a single pass.
        // Chained calls would also substitute inside values already inserted, such as a path that
        // contains "%2".
        text += QObject::tr("\n\n未完成文件：%1\n错误编码：%2\n输入文件：%3\n预期输出：%4\n错误文件：%5\n失败阶段：%6\n失败原因：%7")
                    .arg(QFileInfo(failure.inputPath).fileName(), failure.code, failure.inputPath,
                         failure.expectedOutputPath, failure.artifactPath, failure.stage, failure.reason);
    }
    if (!report.hints.isEmpty())
        text += QLatin1Char('\n') + report.hints.join(QLatin1Char('\n'));
    text += QLatin1Char('\n');
    return text.toUtf8();
}

bool writeReviewCsv(const QString &path, const QList<DocumentReviewRecord> &records)
{
    // The fields below must keep the order of this header row. Each value goes through the
    // glossary codec's quoting, since source and translated text can hold commas, quotes or line
    // breaks.
    QString text = QStringLiteral("unit_id,package_part,source,final_text,reason\n");
    for (const DocumentReviewRecord &r : records) {
        text += GlossaryCsvCodec::quoteField(r.unitId) + QLatin1Char(',') + GlossaryCsvCodec::quoteField(r.packagePart)
            + QLatin1Char(',') + GlossaryCsvCodec::quoteField(r.source) + QLatin1Char(',')
            + GlossaryCsvCodec::quoteField(r.finalText) + QLatin1Char(',') + GlossaryCsvCodec::quoteField(r.reason)
            + QLatin1Char('\n');
    }
    // The three leading bytes are the UTF-8 byte order mark, by which spreadsheet programs
    // recognise the encoding; without it Chinese text may open garbled.
    return writeWhole(path, QByteArray("\xEF\xBB\xBF") + text.toUtf8());
}

QLabel *label(const QString &name, const QString &text = QString())
{
    auto *l = new QLabel(text);
    if (!name.isEmpty())
        l->setObjectName(name);
    // Report texts and file names can contain characters that look like markup. Plain text format
    // shows them literally, where QLabel's automatic detection might render them as rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// Builds one card with a caption above a value. The value label, and on request the caption, come
// back through the pointers so the dialog can update them later; the card owns both through its
// layout. The role is read again by updateCardGeometry to choose the card's height, and
// valueProperty selects the font rule in the style sheet.
QFrame *metricCard(const QString &name, const char *role, const char *valueProperty, QLabel **value,
                   QLabel **title = nullptr)
{
    auto *card = new QFrame;
    card->setProperty("completionMetricCard", true);
    card->setProperty("completionMetricRole", QString::fromLatin1(role));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(10, 9, 10, 9);
    layout->setSpacing(3);
    QLabel *nameLabel = label(QString(), name);
    nameLabel->setProperty("completionMetricLabel", true);
    *value = label(QString(), QStringLiteral("--"));
    (*value)->setProperty(valueProperty, true);
    (*value)->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(nameLabel);
    layout->addWidget(*value);
    if (title)
        *title = nameLabel;
    return card;
}

QPushButton *link(const QString &text, const QString &name = QString())
{
    auto *button = new QPushButton(text);
    if (!name.isEmpty())
        button->setObjectName(name);
    button->setFlat(true);
    button->setProperty("completionLink", true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The selectors match the object names and dynamic properties set by the helpers above and the
// constructor. A renamed object or property loses its look without any error. The badge and button
// sizes set here also bound the texts placed in them.
const char *overlayStyle = R"(
#translationCompletionOverlay { background: rgba(25, 40, 56, 112); color: #151515;
  font-family: "SF Pro Text", "PingFang SC", "Segoe UI", "Microsoft YaHei UI", "Noto Sans CJK SC"; }
#translationCompletionCard { background: #ffffff; border: 1px solid #e1e1e4; border-radius: 18px; }
#translationCompletionHead, #translationCompletionHeading { background: transparent; }
#translationCompletionBadge { color: #0d5f58; background: #eef8f6; border-radius: 15px; min-width: 56px;
  max-width: 56px; min-height: 30px; max-height: 30px; font-size: 12px; font-weight: 800; qproperty-alignment: AlignCenter; }
#translationCompletionTitle { color: #151515; background: transparent; font-size: 20px; font-weight: 700; }
#translationCompletionSubtitle { color: #666666; background: transparent; font-size: 12px; }
#translationCompletionTopClose { color: #767676; background: transparent; border: none; border-radius: 8px;
  min-width: 28px; max-width: 28px; min-height: 28px; max-height: 28px; padding: 0px; font-size: 20px; }
#translationCompletionTopClose:hover { color: #4338ca; background: #eeecff; }
QFrame[completionMetricCard="true"] { background: #fafafa; border: 1px solid #e5e5e7; border-radius: 12px; }
QLabel[completionMetricLabel="true"] { color: #767676; background: transparent; font-size: 11px; }
QLabel[completionMetricValue="true"] { color: #151515; background: transparent; font-size: 18px; font-weight: 800; }
#translationCompletionValidationStatus[validationPassed="true"] { color: #16825d; }
#translationCompletionValidationStatus[validationPassed="false"] { color: #b42318; }
QLabel[completionDetailValue="true"] { color: #151515; background: transparent; font-size: 12px; font-weight: 800; }
QPushButton[completionLink="true"] { color: #5147e5; background: transparent; border: none; padding: 0px;
  font-size: 13px; font-weight: 800; min-height: 24px; }
QPushButton[completionLink="true"]:hover { color: #4338ca; text-decoration: underline; }
QPushButton[completionLink="true"]:disabled { color: #9aa8b2; }
#translationCompletionCopy { color: #704b11; background: #fffaf0; border: 1px solid #efc978; border-radius: 12px;
  min-height: 36px; max-height: 36px; padding: 0px; font-size: 14px; font-weight: 800; }
#translationCompletionDone { color: #ffffff; background: #5147e5; border: 1px solid #4338ca; border-radius: 12px;
  min-height: 36px; max-height: 36px; padding: 0px; font-size: 14px; font-weight: 700; }
#translationCompletionDone:hover { background: #4338ca; border-color: #3730a3; }
)";

// Asks the desktop's file manager to show the file selected; false when no
// file manager answers on the session bus.
bool showInFileManager(const QString &absolutePath)
{
    const QString service = QStringLiteral("org.freedesktop.FileManager1");
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Short-circuit order matters: interface() can be null without a connection. The name must
    // already have an owner on the bus, otherwise the caller opens the folder instead.
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(service).value())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                       service, QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs, not plain paths, and a startup id, which is left empty.
    call << QStringList{QUrl::fromLocalFile(absolutePath).toString()} << QString();
    // A file manager that hangs must not freeze the window for long.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

TranslationCompletionDialog::TranslationCompletionDialog(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("translationCompletionOverlay"));
    // A QWidget subclass does not paint a style sheet background by itself. Without this attribute
    // the translucent layer over the page would be missing.
    setAttribute(Qt::WA_StyledBackground);
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet(QString::fromUtf8(overlayStyle));
    auto *outer = new QGridLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);

    m_card = new QFrame;
    m_card->setObjectName(QStringLiteral("translationCompletionCard"));
    // The full size. updateCardGeometry shrinks it when the parent is too small to leave the 24
    // pixel margins around it.
    m_card->setFixedSize(530, 394);
    auto *shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setBlurRadius(62);
    shadow->setOffset(0, 22);
    shadow->setColor(QColor(0, 0, 0, 51));
    m_card->setGraphicsEffect(shadow);
    outer->addWidget(m_card, 0, 0, Qt::AlignCenter);
    auto *cardLayout = new QVBoxLayout(m_card);
    cardLayout->setContentsMargins(18, 18, 18, 18);
    cardLayout->setSpacing(0);

    auto *head = new QWidget;
    head->setObjectName(QStringLiteral("translationCompletionHead"));
    auto *headLayout = new QHBoxLayout(head);
    headLayout->setContentsMargins(0, 0, 0, 0);
    headLayout->setSpacing(10);
    m_badge = label(QStringLiteral("translationCompletionBadge"), tr("完成"));
    m_badge->setAlignment(Qt::AlignCenter);
    auto *heading = new QWidget;
    heading->setObjectName(QStringLiteral("translationCompletionHeading"));
    auto *headingLayout = new QVBoxLayout(heading);
    headingLayout->setContentsMargins(0, 0, 0, 0);
    headingLayout->setSpacing(2);
    m_title = label(QStringLiteral("translationCompletionTitle"), tr("翻译完成"));
    m_subtitle = label(QStringLiteral("translationCompletionSubtitle"));
    headingLayout->addWidget(m_title);
    headingLayout->addWidget(m_subtitle);
    auto *topClose = new QPushButton(QStringLiteral("×"));
    topClose->setObjectName(QStringLiteral("translationCompletionTopClose"));
    topClose->setCursor(Qt::PointingHandCursor);
    headLayout->addWidget(m_badge, 0, Qt::AlignVCenter);
    headLayout->addWidget(heading, 1, Qt::AlignVCenter);
    headLayout->addWidget(topClose, 0, Qt::AlignTop);
    cardLayout->addWidget(head);
    cardLayout->addSpacing(14);

    auto *metrics = new QGridLayout;
    metrics->setContentsMargins(0, 0, 0, 0);
    metrics->setSpacing(8);
    // Targets and captions are paired by position, so both arrays must keep the same order. Index
    // 4 lands in row 1, column 1 and fills m_processed.
    QLabel **values[] = {&m_total, &m_succeeded, &m_failed, &m_validation, &m_processed, &m_billedPages};
    const QString names[] = {tr("总文件"), tr("成功"), tr("失败"), tr("结构校验"), tr("已处理"), tr("计费页数")};
    for (int i = 0; i < 6; ++i)
        metrics->addWidget(metricCard(names[i], "primary", "completionMetricValue", values[i]), i / 3, i % 3);
    // The style sheet colours this one value green or red through its name together with the
    // validationPassed property that showReport sets.
    m_validation->setObjectName(QStringLiteral("translationCompletionValidationStatus"));
    cardLayout->addLayout(metrics);
    cardLayout->addSpacing(8);

    auto *details = new QGridLayout;
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(8);
    details->addWidget(metricCard(tr("扣费状态"), "detail", "completionDetailValue", &m_charge), 0, 0);
    details->addWidget(metricCard(tr("任务耗时"), "detail", "completionDetailValue", &m_duration), 0, 1);
    details->addWidget(metricCard(tr("当前余额"), "detail", "completionDetailValue", &m_balance), 0, 2);
    // The output card spans all three columns, because paths are the longest values. Its caption
    // is kept too, since showReport switches it between file and folder.
    details->addWidget(metricCard(tr("输出目录"), "output", "completionDetailValue", &m_outputPath, &m_outputTitle), 1,
                       0, 1, 3);
    m_outputTitle->setObjectName(QStringLiteral("translationCompletionOutputTitle"));
    m_outputPath->setObjectName(QStringLiteral("translationCompletionOutputPath"));
    // The path is elided to the card's width by hand; its text never widens the card.
    m_outputPath->setProperty("zvkElided", true);
    m_outputPath->setSizePolicy(QSizePolicy::Ignored, m_outputPath->sizePolicy().verticalPolicy());
    // Resize, font and style changes of the label reach eventFilter, which shortens the path
    // again.
    m_outputPath->installEventFilter(this);
    cardLayout->addLayout(details);
    cardLayout->addSpacing(10);

    auto *links = new QHBoxLayout;
    links->setContentsMargins(0, 0, 0, 0);
    links->setSpacing(16);
    m_openLink = link(tr("打开位置"), QStringLiteral("translationCompletionOpenOutput"));
    m_revealLink = link(tr("在文件夹中显示"), QStringLiteral("translationCompletionRevealOutput"));
    m_summaryLink = link(tr("总报告"));
    m_issuesLink = link(tr("复核记录"));
    for (QPushButton *l : {m_openLink, m_revealLink, m_summaryLink, m_issuesLink})
        links->addWidget(l);
    links->addStretch(1);
    cardLayout->addLayout(links);
    cardLayout->addSpacing(12);

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_copy = new QPushButton(tr("复制报告"));
    m_copy->setObjectName(QStringLiteral("translationCompletionCopy"));
    m_copy->setFixedSize(94, 36);
    m_copy->setCursor(Qt::PointingHandCursor);
    auto *done = new QPushButton(tr("关闭"));
    done->setObjectName(QStringLiteral("translationCompletionDone"));
    done->setFixedSize(63, 36);
    done->setCursor(Qt::PointingHandCursor);
    buttons->addWidget(m_copy);
    buttons->addWidget(done);
    cardLayout->addLayout(buttons);

    connect(topClose, &QPushButton::clicked, this, &QWidget::hide);
    connect(done, &QPushButton::clicked, this, &QWidget::hide);
    // The link handlers read m_report at the moment of the click, so these connections stay right
    // for each later report.
    connect(m_openLink, &QPushButton::clicked, this, [this] { openOutput(m_report.outputPath); });
    connect(m_revealLink, &QPushButton::clicked, this, [this] { revealInFileManager(m_report.outputPath); });
    connect(m_summaryLink, &QPushButton::clicked, this, [this] { openLocation(m_report.summaryReportPath); });
    connect(m_issuesLink, &QPushButton::clicked, this, [this] { openLocation(m_report.reviewReportPath); });
    // The button confirms a copy for 1.4 seconds and then gets its caption back. A further click
    // within that time restarts the single-shot timer, so the confirmation stays for the full span
    // after the last click.
    auto *copyRevert = new QTimer(m_copy);
    copyRevert->setSingleShot(true);
    copyRevert->setInterval(1400);
    connect(copyRevert, &QTimer::timeout, m_copy, [copy = m_copy] { copy->setText(tr("复制报告")); });
    connect(m_copy, &QPushButton::clicked, this, [this, copyRevert] {
        QGuiApplication::clipboard()->setText(reportText(m_report));
        m_copy->setText(tr("已复制"));
        copyRevert->start();
    });

    // The overlay is in no layout of its parent, so it takes the parent's area here and follows
    // later resizes through the event filter.
    if (parent) {
        parent->installEventFilter(this);
        setGeometry(parent->rect());
        updateCardGeometry();
    }
    // An explicit hide keeps the overlay from appearing together with its parent; showReport is
    // what brings it up.
    hide();
}

// Shortens the full text in m_outputPathText and gives the label just the result. As the full text
// is kept apart, a wider label gets its characters back. Cutting in the middle keeps both the
// start of the path and its last part readable.
void TranslationCompletionDialog::elideOutputPath()
{
    // Applies the style sheet's font first; otherwise the text would be measured with the default
    // font and cut at the wrong place.
    m_outputPath->ensurePolished();
    const int width = m_outputPath->contentsRect().width();
    // Before the first layout the card's own path width stands in.
    const int room = m_outputPath->testAttribute(Qt::WA_Resized) && width > 0 ? width : 454;
    m_outputPath->setText(m_outputPath->fontMetrics().elidedText(m_outputPathText, Qt::ElideMiddle, room));
}

bool TranslationCompletionDialog::eventFilter(QObject *watched, QEvent *event)
{
    // Font and style changes alter the text's width even when the label keeps its size, so they
    // need a new elision as well.
    if (watched == m_outputPath
        && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange
            || event->type() == QEvent::StyleChange))
        elideOutputPath();
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        updateCardGeometry();
    }
    // Both branches just observe; the event still goes on to the watched widget.
    return QWidget::eventFilter(watched, event);
}

// Fits the card to the parent and scales the metric cards with its height. Does nothing without a
// parent, which leaves the constructor's size in place.
void TranslationCompletionDialog::updateCardGeometry()
{
    if (!parentWidget())
        return;
    const int w = parentWidget()->width();
    const int h = parentWidget()->height();
    // 578 is the full width of 530 plus two margins of 24. A parent 560 wide gives a card of 512,
    // and at 518 or less it stays at 470. The height follows the same scheme with 394, 442 and a
    // lowest value of 350.
    const int cardWidth = w > 578 ? 530 : qMax(w, 518) - 48;
    const int cardHeight = h > 442 ? 394 : qMax(h, 398) - 48;
    m_card->setFixedSize(cardWidth, cardHeight);
    // A parent 420 high gives a card of 372 and a scale of about 0.944, so the rows of 59, 54 and
    // 51 pixels become 56, 51 and 48 after rounding. The scale never exceeds 1.
    const double scale = qBound(0.86, cardHeight / 394.0, 1.0);
    // QLabel derives from QFrame, so this search also returns the labels. They carry no role, get
    // a base of 0 and keep their natural height.
    const auto cards = m_card->findChildren<QFrame *>();
    for (QFrame *card : cards) {
        const QString role = card->property("completionMetricRole").toString();
        const int base = role == QLatin1String("primary") ? 59
            : role == QLatin1String("detail")             ? 54
            : role == QLatin1String("output")             ? 51
                                                          : 0;
        if (base > 0)
            card->setFixedHeight(int(std::floor(base * scale + 0.5)));
    }
}

// Recolours the badge. The rows of the table follow the numeric order of the Tone values, so a new
// or moved tone needs its row changed too; a value outside 0 to 4 uses the first row.
void TranslationCompletionDialog::updateTone(TranslationCompletionReport::Tone tone)
{
    const char *colours[][2] = {{"#0d5f58", "#eef8f6"}, {"#704b11", "#fff8eb"}, {"#b42318", "#fff7f6"},
                                {"#526069", "#eef3f0"}, {"#704b11", "#fff8eb"}};
    const int index = int(tone) >= 0 && int(tone) <= 4 ? int(tone) : 0;
    // The badge's own sheet takes precedence over the overlay's rules for these properties, while
    // its size and font still come from there.
    m_badge->setStyleSheet(QStringLiteral("color:%1;background:%2;border-radius:15px;")
                               .arg(QLatin1String(colours[index][0]), QLatin1String(colours[index][1])));
}

// Rounds to whole seconds and shows at most two units, never less than one second: 400 ms gives 1
// second, 125400 ms gives 2 minutes 5 seconds, and 7384000 ms gives 2 hours 3 minutes, with the
// remaining seconds dropped. A second part of zero is left out.
QString TranslationCompletionDialog::formatDuration(qint64 ms)
{
    const qint64 rounded = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
    const qint64 s = qMax<qint64>(rounded, 1);
    // The ranges are chosen after rounding, so 59600 ms reads as 1 minute and not as 60 seconds.
    if (rounded < 60)
        return tr("%1 秒").arg(s);
    if (rounded < 3600)
        return s % 60 ? tr("%1 分 %2 秒").arg(s / 60).arg(s % 60) : tr("%1 分").arg(s / 60);
    const qint64 minutes = (s / 60) % 60;
    return minutes ? tr("%1 小时 %2 分").arg(s / 3600).arg(minutes) : tr("%1 小时").arg(s / 3600);
}

// Lists the same figures as the card, formatted by the same helpers, and adds the report paths and
// summary hints. Missing paths print as dashes, except the detail path, whose line appears only
// when a CSV exists. Call it after the paths are settled, or the text will lack them.
QString TranslationCompletionDialog::reportText(const TranslationCompletionReport &report)
{
    QStringList lines;
    lines << report.subtitle << tr("总文件：%1").arg(number(report.totalFiles))
          << tr("成功：%1").arg(number(report.succeededFiles)) << tr("失败：%1").arg(number(report.failedFiles))
          << tr("结构校验：%1").arg(validationText(report)) << tr("已处理：%1").arg(number(report.processedFiles))
          << tr("任务耗时：%1").arg(formatDuration(report.durationMs))
          << tr("计费页数：%1").arg(billedText(report.billedPages)) << tr("扣费状态：%1").arg(chargeText(report))
          << tr("当前余额：%1").arg(balanceText(report)) << tr("输出目录：%1").arg(orDashes(report.outputPath))
          << tr("总报告：%1").arg(orDashes(report.summaryReportPath))
          << tr("复核记录：%1").arg(orDashes(report.reviewReportPath));
    if (!report.detailReportPath.isEmpty())
        lines << tr("详细记录：%1").arg(report.detailReportPath);
    for (const QString &hint : report.summaryHints)
        lines << tr("提示：%1").arg(hint);
    return lines.join(QLatin1Char('\n'));
}

// Completes the report in place and writes its files. Paths the caller has set are kept; empty
// ones get a new folder beside or inside the output. A blank output path, or a folder that cannot
// be created, ends the method before anything is written.
void TranslationCompletionDialog::materializeReportFiles(TranslationCompletionReport *report)
{
    if (!report || report->outputPath.trimmed().isEmpty())
        return;
    report->hints = uniqueHints(report->hints);
    const bool csvNeeded = !report->unresolvedRecords.isEmpty() || !report->reviewRecords.isEmpty();
    // Review records that are not required produce the CSV alone; the issues file needs unresolved
    // records, hints, failures or required reviews.
    const bool issuesNeeded = !report->unresolvedRecords.isEmpty() || !report->hints.isEmpty()
        || !report->failures.isEmpty() || (!report->reviewRecords.isEmpty() && report->reviewRequired);

    if (report->summaryReportPath.isEmpty() || (issuesNeeded && report->reviewReportPath.isEmpty())) {
        const QFileInfo output(report->outputPath);
        const bool outputIsFolder = output.isDir();
        // A folder as output holds the reports itself; otherwise they go beside the file. With
        // "/out/plan.dwg", the summary lands in "/out/reports/" in a folder named from the stem
        // "plan", the local finish time and the short run id.
        const QString base = outputIsFolder ? output.absoluteFilePath() : output.absolutePath();
        if (base.isEmpty())
            return;
        const QString reports = QDir(base).filePath(QStringLiteral("reports"));
        if (!QDir().mkpath(reports))
            return;
        // The generated id and time are stored back into the report, so they stay with the copy
        // that showReport keeps.
        if (report->runId.trimmed().isEmpty())
            report->runId = newId();
        if (report->finishedAtMs < 1)
            report->finishedAtMs = QDateTime::currentMSecsSinceEpoch();
        const QString folderName = QStringLiteral("%1_%2_%3")
                                       .arg(reportStem(*report, output, outputIsFolder),
                                            QDateTime::fromMSecsSinceEpoch(report->finishedAtMs)
                                                .toLocalTime()
                                                .toString(QStringLiteral("yyyyMMdd-HHmmss")),
                                            idPart(report->runId));
        const QString folder = QDir(reports).filePath(folderName);
        if (!QDir().mkpath(folder))
            return;
        if (report->summaryReportPath.isEmpty())
            report->summaryReportPath = QDir(folder).filePath(QStringLiteral("summary.txt"));
        if (issuesNeeded && report->reviewReportPath.isEmpty())
            report->reviewReportPath = QDir(folder).filePath(QStringLiteral("issues.txt"));
    }

    // Paths set by the caller skipped the block above, so their folders may not exist yet.
    QDir().mkpath(QFileInfo(report->summaryReportPath).absolutePath());
    if (issuesNeeded)
        QDir().mkpath(QFileInfo(report->reviewReportPath).absolutePath());
    else
        report->reviewReportPath.clear();

    if (csvNeeded) {
        if (report->detailReportPath.isEmpty())
            report->detailReportPath =
                QDir(QFileInfo(report->summaryReportPath).absolutePath()).filePath(QStringLiteral("issues.csv"));
        QString error;
        // The CSV holds one kind of record, as the two have different writers. Unresolved records
        // come first in the choice; document review records are used when there are none.
        const bool written = !report->unresolvedRecords.isEmpty()
            ? UnresolvedTranslationReport::writeCsv(report->detailReportPath, report->unresolvedRecords, &error)
            : writeReviewCsv(report->detailReportPath, report->reviewRecords);
        if (!written) {
            // A failed CSV becomes a summary hint and loses its path, so the report does not point
            // to a missing file. error stays empty for the document variant, which returns just
            // success or failure and therefore gets the fixed message.
            report->summaryHints << tr("无法写入详细复核报告：%1")
                                        .arg(error.isEmpty() ? tr("无法写入文档复核 CSV") : error);
            report->detailReportPath.clear();
        }
    } else {
        report->detailReportPath.clear();
    }

    // Written after the CSV step, because the summary includes the final detail path and the hint
    // about a failed CSV.
    writeWhole(report->summaryReportPath, reportText(*report).toUtf8());
    if (issuesNeeded)
        writeWhole(report->reviewReportPath, issuesText(*report));
}

// Works on its own copy of the report, which materializeReportFiles completes. Storing that copy
// before the widgets are filled gives the link and copy buttons the same paths that went into the
// files.
void TranslationCompletionDialog::showReport(TranslationCompletionReport report)
{
    materializeReportFiles(&report);
    m_report = report;

    // The texts sit one level higher than their names suggest: title goes into the badge, subtitle
    // into the large heading, and detail into the small line, which disappears when blank. The
    // badge is 56 pixels wide, so title has to be short.
    m_badge->setText(report.title);
    m_title->setText(report.subtitle);
    m_subtitle->setText(report.detail);
    m_subtitle->setVisible(!report.detail.trimmed().isEmpty());

    m_total->setText(number(report.totalFiles));
    m_succeeded->setText(number(report.succeededFiles));
    m_failed->setText(number(report.failedFiles));
    const bool passed = report.tone != Report::Failed && report.tone != Report::Cancelled && report.failedFiles == 0;
    m_validation->setProperty("validationPassed", passed);
    m_validation->setText(validationText(report));
    // Qt does not evaluate property selectors again when a dynamic property changes. Unpolishing
    // and polishing makes the new validationPassed value choose the colour; without it the colour
    // of the previous report would remain.
    m_validation->style()->unpolish(m_validation);
    m_validation->style()->polish(m_validation);
    m_processed->setText(number(report.processedFiles));
    m_billedPages->setText(billedText(report.billedPages));
    m_charge->setText(chargeText(report));
    m_duration->setText(formatDuration(report.durationMs));
    m_balance->setText(balanceText(report));

    const QFileInfo output(report.outputPath);
    const bool blank = report.outputPath.trimmed().isEmpty();
    const bool exists = !blank && output.exists();
    const bool isFile = exists && output.isFile();
    // A blank path is not resolved, since a path of spaces would be taken relative to the working
    // directory and show an unrelated folder.
    const QString nativePath = blank ? QString() : QDir::toNativeSeparators(output.absoluteFilePath());
    m_outputTitle->setText(isFile ? tr("输出文件") : tr("输出目录"));
    // For a file the card shows just its name and the tooltip gives the full path; a folder, or an
    // output that does not exist, shows the whole path.
    const QString value = isFile ? output.fileName() : nativePath;
    m_outputPathText = value.isEmpty() ? QStringLiteral("--") : value;
    elideOutputPath();
    m_outputPath->setToolTip(PlainText::toolTip(nativePath));

    m_openLink->setText(isFile ? tr("打开文件") : tr("打开目录"));
    m_openLink->setEnabled(exists);
    // Revealing makes sense for a file alone; for a folder the open link already leads there.
    m_revealLink->setVisible(isFile);
    m_revealLink->setEnabled(isFile);
    // Tests the disk as well as the path, so a report file that could not be created leaves its
    // link disabled.
    m_summaryLink->setEnabled(!report.summaryReportPath.isEmpty() && QFileInfo::exists(report.summaryReportPath));
    m_issuesLink->setEnabled(!report.reviewReportPath.isEmpty() && QFileInfo::exists(report.reviewReportPath));

    updateTone(report.tone);
    if (parentWidget()) {
        setGeometry(parentWidget()->rect());
        updateCardGeometry();
    }
    show();
    // Has to come before the title bar is raised below; in the reverse order the overlay would
    // cover it again.
    raise();
    // The card covers the page, not the window's title bar: its × (and the
    // window's move) work while the card is open.
    if (parentWidget())
        for (WindowChrome *chrome : parentWidget()->findChildren<WindowChrome *>(Qt::FindDirectChildrenOnly))
            chrome->raise();
    // Takes the keyboard focus away from the page under the overlay.
    setFocus();
}

// Opens the output itself, a file in its default application or a folder in the file manager.
// Existence is checked again at the click, because the output may have been moved or deleted since
// the report was shown.
void TranslationCompletionDialog::openOutput(const QString &path)
{
    const QFileInfo info(path);
    if (path.trimmed().isEmpty() || !info.exists())
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
}

// Tries to have the file selected in its folder and falls back to opening just that folder when
// the request fails. A folder goes straight to the fallback.
void TranslationCompletionDialog::revealInFileManager(const QString &path)
{
    const QFileInfo info(path);
    if (path.trimmed().isEmpty() || !info.exists())
        return;
    if (info.isFile() && showInFileManager(info.absoluteFilePath()))
        return;
    openLocation(info.absoluteFilePath());
}

// Opens a folder, never a file: for "/out/reports/x/summary.txt" it is "/out/reports/x", so the
// report links lead to all files of the run. The file itself need not exist.
void TranslationCompletionDialog::openLocation(const QString &path)
{
    if (path.trimmed().isEmpty())
        return;
    const QFileInfo info(path);
    const QString folder = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
    if (!folder.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
