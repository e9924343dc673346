/*
 * Computes the keys by which the page recognises its work, and puts a stored batch back on screen.
 * One key is a digest over the input files and settings; the other comes from the captured run
 * settings. restoreRecoveryRun() fills the controls from the stored payload, sets the paths, binds
 * the batch and then recomputes the settings key. Only if that equals the stored one is a start
 * queued, so the controls must be complete before the comparison.
 */
#include "ui/document/DocumentTranslationPage.h"

#include "batch/BatchCheckpointTypes.h"
#include "batch/BatchResumePayload.h"
#include "office/DocumentBatchPlanner.h"
#include "ui/document/DocumentPage_p.h"
#include "ui/views/SearchableLanguageComboBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFileInfo>
#include <QFontComboBox>
#include <QJsonObject>
#include <QLineEdit>
#include <QSpinBox>
#include <QTimer>

namespace {

QString hexDigest(const QByteArray &bytes, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, algorithm).toHex());
}

qint64 modifiedMs(const QFileInfo &info)
{
    return info.lastModified().toMSecsSinceEpoch();
}

} // namespace

// Returns an empty string when the input does not exist or a folder yields no usable plan. Size
// and modification time stand in for the content: touching a file changes the result, while an
// edit that keeps both goes unnoticed. hasPdf may be null.
QString DocumentTranslationPage::inputFingerprint(const QString &inputPath, const QString &outputPath,
                                                  bool *hasPdf) const
{
    // Reset first, so the early returns below also leave a defined value.
    if (hasPdf)
        *hasPdf = false;
    const QFileInfo input(inputPath);
    if (!input.exists())
        return QString();
    const QString source = sourceCode();
    const QString target = targetCode();
    const QString mode = QString::number(writeMode());
    const QString font = targetFontFamily();
    // Scale and channel enter the digest whatever the input type, so a new PDF channel changes the
    // fingerprint even of a folder without PDFs.
    const QString scale = QString::number(presentationFontScaleSpin->value());
    const QString channel = QString::number(pdfChannel());

    QString text;
    if (input.isDir()) {
        const DocumentBatchPlan plan = DocumentBatchPlanner::createPlan(
            inputPath, outputPath, source, target, DocumentTranslationMode(writeMode()));
        if (!plan.ok || plan.items.isEmpty())
            return QString();
        QStringList lines;
        lines.reserve(plan.items.size());
        for (const DocumentBatchItem &item : plan.items) {
            const QFileInfo file(item.inputPath);
            if (hasPdf && DocumentPage::isPdfPath(item.inputPath))
                *hasPdf = true;
            // One line per file, for example "/in/a.docx|2048|5000". A planned file that has since
            // vanished counts with size 0. Lines keep the plan's order, so a reordered plan gives
            // another digest.
            lines << QStringList{file.absoluteFilePath(), QString::number(file.exists() ? file.size() : 0),
                                 QString::number(modifiedMs(file))}
                         .join(QLatin1Char('|'));
        }
        // Joined, not arg()-substituted: a path may itself contain "%1".
        text = QStringList{QStringLiteral("DOC-FOLDER"), plan.inputRoot, plan.outputRoot, source, target, mode, font,
                           QString::number(plan.items.size()), QString::number(plan.skippedExisting), scale,
                           channel, lines.join(QLatin1Char('\n'))}
                   .join(QLatin1Char('|'));
    } else {
        if (hasPdf && DocumentPage::isPdfPath(inputPath))
            *hasPdf = true;
        // The leading tag keeps single-file keys apart from folder keys.
        text = QStringList{QStringLiteral("DOC-FILE"), input.absoluteFilePath(), QFileInfo(outputPath).absoluteFilePath(),
                           QString::number(input.size()), QString::number(modifiedMs(input)), source, target, mode,
                           font, scale, channel}
                   .join(QLatin1Char('|'));
    }
    return hexDigest(text.toUtf8(), QCryptographicHash::Sha1);
}

QString DocumentTranslationPage::batchConfigFingerprint() const
{
    return captureRunSettings().configFingerprint();
}

QString DocumentTranslationPage::recoveryPayload() const
{
    return captureRunSettings().recoveryPayload();
}

// Returns false if the page is busy, the payload cannot be parsed, a stored choice is not offered
// by its combo box, or the settings key differs.
bool DocumentTranslationPage::restoreRecoveryRun(const BatchRecoveryRun &run)
{
    if (isRunBusy())
        return false;
    const std::optional<QJsonObject> parsed = parseBatchResumePayload(run.resumePayload);
    if (!parsed)
        return false;
    const QJsonObject &payload = *parsed;

    if (!selectComboData(sourceLanguageCombo, payload.value(QStringLiteral("sourceLanguage")).toString()))
        return false;
    if (!selectComboData(targetLanguageCombo, payload.value(QStringLiteral("targetLanguage")).toString()))
        return false;
    // A missing key falls back to a fixed value, 0 here and 2 for the PDF channel, while a missing
    // font scale keeps the one now shown.
    if (!selectComboData(writeModeCombo, payload.value(QStringLiteral("mode")).toInt(0)))
        return false;
    // After the languages: the stored scale wins over the rule a language
    // change has just applied.
    targetFontCombo->setCurrentFont(QFont(payload.value(QStringLiteral("targetFont")).toString()));
    presentationFontScaleSpin->setValue(
        payload.value(QStringLiteral("presentationFontScalePercent")).toInt(presentationFontScaleSpin->value()));
    if (!selectComboData(pdfChannelCombo, payload.value(QStringLiteral("pdfTranslationChannel")).toInt(2)))
        return false;
    setTranslateFileNames(payload.value(QStringLiteral("translateFileNames")).toBool(false));

    setInputPath(run.sourceRoot);
    // Written after the input path, so the stored output root has the last word in the field,
    // whatever setInputPath() put there.
    automaticOutputPath = false;
    outputPathEdit->setText(run.outputRoot);
    m_run->bindCheckpoint(run.batchId);

    // A setting that came back differently would mix two configurations in one batch, so the batch
    // is unbound again and not continued.
    if (batchConfigFingerprint() != run.configFingerprint) {
        m_run->bindCheckpoint(QString());
        return false;
    }
    // Set before the start is queued. startTranslation() runs from the event loop, after the
    // caller has received true.
    resumeRequested = true;
    QTimer::singleShot(0, this, &DocumentTranslationPage::startTranslation);
    return true;
}
