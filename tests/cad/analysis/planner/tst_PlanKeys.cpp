// Grouping keys and request keys.

#include "PlannerTests.h"

#include <QCryptographicHash>
#include <QTest>

namespace {

// Checks the two key functions of TranslationPlanner. The normalised key must fold different
// spellings of a text into one, and the request key must equal a digest worked out here
// independently of the planner. digestOf is that second calculation: SHA-256 over the parts in the
// order given, as lowercase hex. A change to the prompt name, the order or the separator in the
// planner therefore breaks a comparison below. Each slot ending in _data fills the rows for the
// slot of the same name.
QString digestOf(const QStringList &parts)
{
    QByteArray bytes;
    // The separator follows every part, empty and last ones included, so the number of parts and
    // their borders also enter the hash.
    for (const QString &part : parts)
        bytes += part.toUtf8() + '\x1f';
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

class PlanKeysTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Column b is not the expected key, only another spelling that must lead to the same key as
    // column a.
    void normalizedKey_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        // The escapes are a full-width A and 1, so this row needs width folding, case folding,
        // trimming and the collapse of a double space all at once.
        QTest::newRow("full width, case, spacing") << QStringLiteral(" \uFF21\uFF11  Floor ") << QStringLiteral("a1 floor");
        QTest::newRow("ligature") << QStringLiteral("\uFB01") << QStringLiteral("fi");
        QTest::newRow("blanks only") << QStringLiteral(" \t  ") << QString();
        QTest::newRow("case and inner spacing") << QStringLiteral("PUMP  ROOM") << QStringLiteral("Pump Room");
    }

    void normalizedKey()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QCOMPARE(TranslationPlanner::normalizedKey(a), TranslationPlanner::normalizedKey(b));
    }

    // Folding has a limit: a hyphen must not count as a blank, or two different texts would fall
    // into one group.
    void differentTextsStayApart()
    {
        QVERIFY(TranslationPlanner::normalizedKey(QStringLiteral("Pump-Room"))
                != TranslationPlanner::normalizedKey(QStringLiteral("Pump Room")));
    }

    void promptVersion_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("prompt");
        QTest::newRow("explicit Chinese to Russian") << QStringLiteral("泵房") << QStringLiteral("zh-Hans")
                                                     << QStringLiteral("ru")
                                                     << QStringLiteral("zvk-batch-prompt-zh-ru-v1-explicit");
        // Only the target differs from the row above, so the target takes part in choosing the
        // prompt.
        QTest::newRow("explicit Chinese to English") << QStringLiteral("泵房") << QStringLiteral("zh-Hans")
                                                     << QStringLiteral("en")
                                                     << QStringLiteral("zvk-batch-prompt-zh-western-v3-explicit");
        QTest::newRow("plain zh is not explicit") << QStringLiteral("泵房") << QStringLiteral("zh") << QStringLiteral("en")
                                                  << QStringLiteral("zvk-batch-prompt-v1");
        // Both language codes match the first row; the text alone sends this one back to the
        // general prompt.
        QTest::newRow("no Han characters") << QStringLiteral("Pump room") << QStringLiteral("zh-Hans")
                                           << QStringLiteral("ru") << QStringLiteral("zvk-batch-prompt-v1");
    }

    void promptVersion()
    {
        QFETCH(QString, text);
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(QString, prompt);
        const QString context = QStringLiteral("{\"nearbyTexts\":[\"A\"]}");
        const QString fingerprint = QStringLiteral("p|d|g");
        // The digest starts with the prompt name and puts text and context last, while requestKey
        // takes them first.
        QCOMPARE(TranslationPlanner::requestKey(text, context, source, target, fingerprint),
                 digestOf({prompt, source, target, fingerprint, text, context}));
    }

    void partsAreSeparated()
    {
        const QString a = TranslationPlanner::requestKey(QStringLiteral("ab"), QStringLiteral("c"), QStringLiteral("en"),
                                                         QStringLiteral("zh-CN"), QString());
        const QString b = TranslationPlanner::requestKey(QStringLiteral("a"), QStringLiteral("bc"), QStringLiteral("en"),
                                                         QStringLiteral("zh-CN"), QString());
        // Joined without a separator, both calls would hash the same letters, abc.
        QVERIFY(a != b);
        QCOMPARE(a.size(), 64);
        // Five empty arguments still leave their separators, so the hashed bytes are the prompt
        // name followed by six 0x1f bytes.
        QCOMPARE(TranslationPlanner::requestKey({}, {}, {}, {}, {}),
                 digestOf({QStringLiteral("zvk-batch-prompt-v1"), {}, {}, {}, {}, {}}));
    }
};

// The caller owns the returned test object.
std::unique_ptr<QObject> makePlanKeysTest()
{
    return std::make_unique<PlanKeysTest>();
}

#include "tst_PlanKeys.moc"
