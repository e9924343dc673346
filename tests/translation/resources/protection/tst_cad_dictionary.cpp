/*
 * Tests CadLocalDictionary in two ways: with small dictionaries built as JSON in a temporary
 * directory, and with the delivered dictionary file. The small ones pin load errors, exact lookup,
 * suggestion scores and limits. For the delivered one, formsOf() parses the same file
 * independently and referenceSuggestions() scans every form, and the dictionary must return the
 * same forms, order and scores. The reference borrows the dictionary's static helpers for keys,
 * digits, languages and similarity, so staticHelpers() has to pin those separately.
 */
#include "support/TestSupport.h"
#include "translation/resources/CadLocalDictionary.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>

namespace {

// The defaults describe an entry that lookupExact() may return: general industry, approved, safe
// on its own and not bound to context. A test spells out only what it wants to differ. An empty
// translation makes the entry incomplete and the load fail.
QJsonObject entry(const QString &id, const QString &zh, const QString &en, const QString &ru,
                  const QString &industry = QStringLiteral("general"), bool safe = true, bool context = false)
{
    return QJsonObject{{QStringLiteral("id"), id},
                       {QStringLiteral("industryCode"), industry},
                       {QStringLiteral("status"), QStringLiteral("approved")},
                       {QStringLiteral("confidence"), 0.95},
                       {QStringLiteral("standaloneSafe"), safe},
                       {QStringLiteral("contextRequired"), context},
                       {QStringLiteral("translations"),
                        QJsonObject{{QStringLiteral("zh-CN"), zh}, {QStringLiteral("en"), en}, {QStringLiteral("ru"), ru}}}};
}

// The defaults give a valid file with no ambiguous keys. Other schema numbers are passed only to
// provoke the version error.
QByteArray dictionaryFile(const QJsonArray &entries, const QJsonArray &ambiguous = {}, int schema = 1)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("schemaVersion"), schema},
                                     {QStringLiteral("ambiguous"), ambiguous},
                                     {QStringLiteral("entries"), entries}})
        .toJson();
}

QJsonArray sampleEntries()
{
    // The alias keys are deliberately not the plain codes: "EN-gb" has to be folded to en and "zh"
    // to zh-CN. The blank alias checks that empty texts do no harm to the load.
    QJsonObject notes = entry(QStringLiteral("notes"), QStringLiteral("总说明"), QStringLiteral("GENERAL NOTES"),
                              QStringLiteral("Общие указания"));
    notes.insert(QStringLiteral("aliases"), QJsonObject{{QStringLiteral("EN-gb"), QJsonArray{QStringLiteral("NOTES, GENERAL")}},
                                                        {QStringLiteral("zh"), QJsonArray{QStringLiteral("  "), QStringLiteral("一般说明")}}});
    return QJsonArray{
        notes,
        entry(QStringLiteral("section"), QStringLiteral("剖面"), QStringLiteral("SECTION"), QStringLiteral("Разрез"),
              QStringLiteral("general"), false),
        entry(QStringLiteral("up"), QStringLiteral("上"), QStringLiteral("UP"), QStringLiteral("Вверх"),
              QStringLiteral("general"), false, true),
        entry(QStringLiteral("valve"), QStringLiteral("闸阀"), QStringLiteral("GATE VALVE"), QStringLiteral("Задвижка"),
              QStringLiteral("process_petrochemical")),
        entry(QStringLiteral("m8"), QStringLiteral("M8螺栓"), QStringLiteral("BOLT M8"), QStringLiteral("Болт M8"),
              QStringLiteral("general"), false),
        entry(QStringLiteral("plan"), QStringLiteral("平面图"), QStringLiteral("FLOOR PLAN"), QStringLiteral("План этажа")),
    };
}

QStringList ids(const QList<CadDictionarySuggestion> &suggestions)
{
    QStringList out;
    for (const CadDictionarySuggestion &s : suggestions)
        out.append(s.entryId + QLatin1Char('@') + QString::number(s.score, 'f', 2));
    return out;
}

// The plain scan as the dictionary format defines it, over the file itself,
// to prove the faster scan gives the same suggestions.
struct Form
{
    // One Form stands for one searchable text, so an entry yields a Form for each translation and
    // each alias. The key and digits are worked out once here because the reference scan reads
    // them for every query.
    QString id, industry, text, language, key, digits;
    QHash<QString, QString> translations;
    bool safe = false;
};

// Forms come out in file order, then by language in the order zh-CN, en, ru, with the translation
// ahead of its aliases. That order decides between equal scores later on. The status field is not
// read, so the comparison relies on the entries of the file being approved.
QList<Form> formsOf(const QByteArray &bytes)
{
    QList<Form> forms;
    const QStringList languages{QStringLiteral("zh-CN"), QStringLiteral("en"), QStringLiteral("ru")};
    for (const QJsonValue &value : QJsonDocument::fromJson(bytes).object().value(QStringLiteral("entries")).toArray()) {
        const QJsonObject o = value.toObject();
        Form base;
        base.id = o.value(QStringLiteral("id")).toString().trimmed();
        base.industry = o.value(QStringLiteral("industryCode")).toString().trimmed();
        // An entry that needs context is never safe on its own, whatever its standaloneSafe flag
        // says.
        base.safe = o.value(QStringLiteral("standaloneSafe")).toBool() && !o.value(QStringLiteral("contextRequired")).toBool();
        const QJsonObject t = o.value(QStringLiteral("translations")).toObject();
        for (const QString &l : languages)
            base.translations.insert(l, t.value(l).toString().trimmed());
        QHash<QString, QStringList> aliases;
        const QJsonObject a = o.value(QStringLiteral("aliases")).toObject();
        for (auto it = a.begin(); it != a.end(); ++it) {
            QStringList list;
            for (const QJsonValue &v : it.value().toArray())
                if (!v.toString().trimmed().isEmpty())
                    list.append(v.toString().trimmed());
            // The key is normalised so that an alias list under "EN-gb" is found when the loop
            // below asks for "en".
            aliases.insert(CadLocalDictionary::normalizedLanguage(it.key()), list);
        }
        for (const QString &l : languages) {
            for (const QString &text : QStringList{base.translations.value(l)} + aliases.value(l)) {
                // Copies the fields shared by the whole entry, all translations included, because
                // the target text is looked up from whichever form matched.
                Form f = base;
                f.text = text;
                f.language = l;
                f.key = CadLocalDictionary::normalizedKey(text);
                f.digits = CadLocalDictionary::digitSignature(text);
                forms.append(f);
            }
        }
    }
    return forms;
}

// Applies the rules one by one to every form, with no index and no limit. The result holds id,
// text and score, so an entry that matches through several forms appears several times.
QStringList referenceSuggestions(const QList<Form> &forms, const QString &text, const QString &source,
                                 const QString &target, const QString &industry, bool applied)
{
    const QString queryKey = CadLocalDictionary::normalizedKey(text);
    const QString queryDigits = CadLocalDictionary::digitSignature(text);
    // Lists what may follow a known form: digits, blanks and a few separators, but no letters.
    // "SECTION 2" passes with the rest "2", whereas "GATE VALVE DN100" leaves "dn100" and does
    // not.
    const QRegularExpression suffix(QStringLiteral(R"(^[\d\s./#()_-]+$)"));
    QList<QPair<double, QString>> found;
    for (const Form &f : forms) {
        const QString &key = f.key;
        const bool exact = key == queryKey;
        const QString &digits = f.digits;
        bool suffixMatch = false;
        // Only a form without digits of its own can take a number. An empty key is ruled out
        // because every query starts with it.
        if (digits.isEmpty() && !queryDigits.isEmpty() && !key.isEmpty() && queryKey.startsWith(key)) {
            const QString rest = queryKey.mid(key.size()).trimmed();
            suffixMatch = !rest.isEmpty() && suffix.match(rest).hasMatch();
        }
        // A form without a text in the target language has nothing to suggest, however well it
        // matches.
        if (f.language != source || f.translations.value(target).isEmpty())
            continue;
        // Numbers must agree exactly, since similar spelling hides a wrong size: "BOLT M10"
        // against "BOLT M8" has digits 10 and 8 and is dropped. A suffix match is exempt, because
        // there the query has digits and the form has none.
        if (!suffixMatch && digits != queryDigits)
            continue;
        // Leaves these to lookupExact(), which returns safe exact forms itself. Only exact forms
        // that are not safe go on as suggestions.
        if (exact && f.safe)
            continue;
        // In short single words one changed letter is often another word, so up to 7 characters
        // without a blank only an exact key counts. "SECTON" finds nothing. The rule also stops
        // suffix matches such as "pump-2", while "pump 2" passes because of its blank.
        if (!exact && queryKey.size() <= 7 && !queryKey.contains(QLatin1Char(' ')))
            continue;
        // General entries always take part. Others need both the applied flag and the same
        // industry code.
        if (f.industry != QLatin1String("general") && !(applied && f.industry == industry))
            continue;
        // A suffix match gets a fixed 0.98, below an exact key, instead of its similarity, which
        // would fall with the length of the number. similarity() takes the raw texts and
        // normalises them itself.
        const double score = exact ? 1.0 : suffixMatch ? 0.98 : CadLocalDictionary::similarity(text, f.text);
        if (score < 0.84)
            continue;
        found.append({score, f.id + QLatin1Char('|') + f.text});
    }
    // Equal scores must keep the file order, because the callers compare whole lists. An unstable
    // sort could swap ties and fail without any real difference.
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    QStringList out;
    for (const auto &item : found)
        out.append(item.second + QLatin1Char('@') + QString::number(item.first, 'g', 17));
    return out;
}

} // namespace

// Each test writes the dictionary it needs and loads it anew, so no dictionary state passes from
// one test or data row to the next.
class CadDictionaryTest : public QObject
{
    Q_OBJECT

private:
    // Replaced by init() before every test function and data row. Paths from write() are meant for
    // the current test only.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString write(const QByteArray &bytes, const QString &name = QStringLiteral("dictionary.json"))
    {
        const QString path = m_dir->filePath(name);
        // qFatal() ends the program. QVERIFY cannot be used here because on failure it returns
        // without a value, and this function has to return a path. A second file in one test needs
        // its own name, or it overwrites the first.
        if (!TestSupport::writeFile(path, bytes))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private Q_SLOTS:
    // Qt Test calls this after the _data function and before each row. A _data function therefore
    // must not use write(), and the rows of loadFailures carry bytes instead of paths.
    void init() { m_dir = TestSupport::makeTempDir(); }

    void loadFailures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        // The Russian text is empty, and all three languages are required.
        QJsonArray twoLanguages{entry(QStringLiteral("x"), QStringLiteral("门"), QStringLiteral("DOOR"), QString())};
        QTest::newRow("not json") << QByteArray("{") << QStringLiteral("Invalid CAD dictionary JSON: ");
        // Valid JSON, but the top level must be an object, so it is reported with the same prefix
        // as a syntax error.
        QTest::newRow("array") << QByteArray("[1]") << QStringLiteral("Invalid CAD dictionary JSON: ");
        QTest::newRow("schema 2") << dictionaryFile(sampleEntries(), {}, 2)
                                  << QStringLiteral("Unsupported CAD dictionary schema version");
        QTest::newRow("schema missing") << QByteArray(R"({"entries": []})")
                                        << QStringLiteral("Unsupported CAD dictionary schema version");
        QTest::newRow("no entries") << dictionaryFile({}) << QStringLiteral("CAD dictionary contains no entries");
        QTest::newRow("two translations") << dictionaryFile(twoLanguages) << QStringLiteral("Incomplete dictionary entry: x");
        // "DOOR" and the full-width form share one normalised key, so two safe entries would claim
        // the same text. The message quotes the second spelling as written in the file.
        QTest::newRow("case and width duplicates")
            << dictionaryFile({entry(QStringLiteral("a"), QStringLiteral("门"), QStringLiteral("DOOR"), QStringLiteral("Дверь")),
                               entry(QStringLiteral("b"), QStringLiteral("门扇"), QStringLiteral("ｄｏｏｒ"), QStringLiteral("Полотно"))})
            << QStringLiteral("Duplicate safe CAD dictionary key 'ｄｏｏｒ' for en");
    }
    void loadFailures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        CadLocalDictionary dictionary(write(bytes));
        QVERIFY(!dictionary.isLoaded());
        QVERIFY(dictionary.fingerprint().isEmpty());
        // Compares only the beginning, because the JSON errors go on with further details after
        // the prefix.
        QVERIFY2(dictionary.lastError().startsWith(error), qPrintable(dictionary.lastError()));
        QVERIFY(!dictionary.lookupExact(QStringLiteral("门"), QStringLiteral("zh"), QStringLiteral("en"), QString(), false).found);
    }

    void missingFileAndFailedReload()
    {
        CadLocalDictionary dictionary(m_dir->filePath(QStringLiteral("absent.json")));
        QVERIFY(dictionary.lastError().startsWith(QStringLiteral("Cannot open CAD dictionary: ")));
        // Braces are needed: with round brackets this line would declare a function. An empty path
        // means no dictionary, which is neither loaded nor an error.
        CadLocalDictionary empty{QString()};
        QVERIFY(!empty.isLoaded());
        QVERIFY(empty.lastError().isEmpty());

        const QByteArray bytes = dictionaryFile(sampleEntries());
        QVERIFY(dictionary.load(write(bytes)));
        // The fingerprint is the SHA-256 of the raw file bytes, not of the parsed content.
        QCOMPARE(dictionary.fingerprint(),
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        QVERIFY(dictionary.lastError().isEmpty());
        // "{}" has no schema version, so this load fails. It must leave the dictionary loaded
        // before in place, fingerprint and lookups included.
        QVERIFY(!dictionary.load(write(QByteArray("{}"), QStringLiteral("bad.json"))));
        QCOMPARE(dictionary.fingerprint(),
                 QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        QVERIFY(dictionary.lookupExact(QStringLiteral("总说明"), QStringLiteral("zh-CN"), QStringLiteral("en"), QString(), false).found);

        // A trailing blank leaves the JSON content the same but changes the bytes, and so the
        // fingerprint.
        CadLocalDictionary changed(write(bytes + ' ', QStringLiteral("other.json")));
        QVERIFY(changed.fingerprint() != dictionary.fingerprint());
    }

    void errorListIsCappedAtTwenty()
    {
        QJsonArray entries;
        // Each entry has an id and no translations, so 25 entries would give 25 errors. Only the
        // first 20 are kept, one per line and in file order.
        for (int i = 0; i < 25; ++i)
            entries.append(QJsonObject{{QStringLiteral("id"), QStringLiteral("e%1").arg(i)}});
        CadLocalDictionary dictionary(write(dictionaryFile(entries)));
        const QStringList lines = dictionary.lastError().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 20);
        QCOMPARE(lines.first(), QStringLiteral("Incomplete dictionary entry: e0"));
    }

    void unapprovedEntriesAreSkipped()
    {
        QJsonObject draft = entry(QStringLiteral("draft"), QStringLiteral("门"), QStringLiteral("DOOR"), QStringLiteral("Дверь"));
        // The status is compared with case, so "Approved" does not count as approved. The file
        // still loads, because an entry that is skipped is not an error.
        draft.insert(QStringLiteral("status"), QStringLiteral("Approved"));
        CadLocalDictionary dictionary(write(dictionaryFile({draft})));
        QVERIFY2(dictionary.isLoaded(), qPrintable(dictionary.lastError()));
        QVERIFY(!dictionary.lookupExact(QStringLiteral("DOOR"), QStringLiteral("en"), QStringLiteral("zh"), QString(), false).found);
    }

    void duplicatesAllowedWhenAmbiguousOrContextRequired()
    {
        const QJsonObject a = entry(QStringLiteral("a"), QStringLiteral("门"), QStringLiteral("DOOR"), QStringLiteral("Дверь"));
        const QJsonObject b = entry(QStringLiteral("b"), QStringLiteral("门扇"), QStringLiteral("Door"), QStringLiteral("Полотно"));
        // Listing a key as ambiguous lifts the duplicate error. The language name and the padded
        // text are normalised before they are compared, so "English" with " door " covers both
        // spellings of the key.
        CadLocalDictionary ambiguous(write(dictionaryFile(
            {a, b}, {QJsonObject{{QStringLiteral("sourceLang"), QStringLiteral("English")},
                                 {QStringLiteral("sourceText"), QStringLiteral(" door ")}}})));
        QVERIFY2(ambiguous.isLoaded(), qPrintable(ambiguous.lastError()));
        // An ambiguous key gets no exact answer at all, rather than the first entry. The same
        // entries stay reachable through their Chinese texts, which are not ambiguous.
        QVERIFY(!ambiguous.lookupExact(QStringLiteral("DOOR"), QStringLiteral("en"), QStringLiteral("zh"), QString(), false).found);
        QVERIFY(ambiguous.lookupExact(QStringLiteral("门扇"), QStringLiteral("zh"), QStringLiteral("ru"), QString(), false).found);

        // An entry that requires context does not compete for the safe key, even with
        // standaloneSafe set. The file loads without an ambiguous list, and "door" leads to entry
        // a alone.
        const QJsonObject bContext = entry(QStringLiteral("b"), QStringLiteral("门扇"), QStringLiteral("Door"),
                                           QStringLiteral("Полотно"), QStringLiteral("general"), true, true);
        CadLocalDictionary context(write(dictionaryFile({a, bContext}), QStringLiteral("c.json")));
        QVERIFY2(context.isLoaded(), qPrintable(context.lastError()));
        QCOMPARE(context.lookupExact(QStringLiteral("door"), QStringLiteral("en"), QStringLiteral("zh"), QString(), false).entryId,
                 QStringLiteral("a"));
    }

    void lookupExact_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("entryId");
        QTest::addColumn<QString>("targetText");

        // An empty entryId in a row means that no match is expected. The test derives found and
        // standaloneSafe from it.
        QTest::newRow("english to chinese") << QStringLiteral("general notes") << QStringLiteral("en")
                                            << QStringLiteral("zh-CN") << QStringLiteral("notes") << QStringLiteral("总说明");
        QTest::newRow("alias under EN-gb") << QStringLiteral(" NOTES,   GENERAL ") << QStringLiteral("EN")
                                           << QStringLiteral("ru") << QStringLiteral("notes") << QStringLiteral("Общие указания");
        QTest::newRow("chinese alias") << QStringLiteral("一般说明") << QStringLiteral("Chinese") << QStringLiteral("en")
                                       << QStringLiteral("notes") << QStringLiteral("GENERAL NOTES");
        // Any "zh-" region reads the zh-CN texts here, unlike in the glossary, where zh-TW is a
        // language of its own.
        QTest::newRow("zh region suffix") << QStringLiteral("总说明") << QStringLiteral("zh-TW") << QStringLiteral("english")
                                          << QStringLiteral("notes") << QStringLiteral("GENERAL NOTES");
        QTest::newRow("upper-case code") << QStringLiteral("总说明") << QStringLiteral("ZH-HANS") << QStringLiteral("RU")
                                         << QStringLiteral("notes") << QStringLiteral("Общие указания");
        // An underscore is not turned into a hyphen, so "zh_CN" is not taken for Chinese and the
        // lookup finds nothing.
        QTest::newRow("underscore code") << QStringLiteral("总说明") << QStringLiteral("zh_CN") << QStringLiteral("en")
                                         << QString() << QString();
        QTest::newRow("auto, pure Han") << QStringLiteral("总说明") << QStringLiteral("auto") << QStringLiteral("en")
                                        << QStringLiteral("notes") << QStringLiteral("GENERAL NOTES");
        QTest::newRow("auto, mixed scripts") << QStringLiteral("平面图 PLAN") << QStringLiteral("auto")
                                             << QStringLiteral("en") << QString() << QString();
        QTest::newRow("same language") << QStringLiteral("GENERAL NOTES") << QStringLiteral("en")
                                       << QStringLiteral("english") << QString() << QString();
        // The text is in the dictionary word for word but is held back because it is not safe
        // alone. The suggestions table shows the same text offered there.
        QTest::newRow("not standalone-safe") << QStringLiteral("SECTION") << QStringLiteral("en") << QStringLiteral("zh")
                                             << QString() << QString();
        QTest::newRow("context required") << QStringLiteral("UP") << QStringLiteral("en") << QStringLiteral("zh")
                                          << QString() << QString();
        QTest::newRow("industry entry ignores industry") << QStringLiteral("gate valve") << QStringLiteral("en")
                                                         << QStringLiteral("ru") << QStringLiteral("valve")
                                                         << QStringLiteral("Задвижка");
    }
    void lookupExact()
    {
        QFETCH(QString, text);
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(QString, entryId);
        QFETCH(QString, targetText);
        CadLocalDictionary dictionary(write(dictionaryFile(sampleEntries())));
        QVERIFY2(dictionary.isLoaded(), qPrintable(dictionary.lastError()));
        // Neither the applied flag nor the other industry code may change an exact lookup, so each
        // row has to hold for both values.
        for (bool applied : {false, true}) {
            const CadDictionaryMatch match =
                dictionary.lookupExact(text, source, target, QStringLiteral("mechanical_industrial"), applied);
            QCOMPARE(match.entryId, entryId);
            QCOMPARE(match.targetText, targetText);
            QCOMPARE(match.found, !entryId.isEmpty());
            QCOMPARE(match.standaloneSafe, !entryId.isEmpty());
            if (match.found) {
                QCOMPARE(match.confidence, 0.95);
                QCOMPARE(match.targetLanguage, CadLocalDictionary::normalizedLanguage(target));
            }
        }
    }

    void suggestions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("industry");
        QTest::addColumn<bool>("applied");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("expected");

        const QString en = QStringLiteral("en");
        const QString none;
        QTest::newRow("safe exact form is left to lookupExact")
            << QStringLiteral("GENERAL NOTES") << en << none << false << 3 << QStringList();
        // One edit over the longer length of 13 gives 1 - 1/13 = 0.923.
        QTest::newRow("similar form") << QStringLiteral("GENERAL NOTE") << en << none << false << 3
                                      << QStringList{QStringLiteral("notes@0.92")};
        // The form "section" has no digits and is followed by "2" alone, which gives the fixed
        // suffix score.
        QTest::newRow("known form plus number") << QStringLiteral("SECTION 2") << en << none << false << 3
                                                << QStringList{QStringLiteral("section@0.98")};
        QTest::newRow("short key, exact only") << QStringLiteral("SECTION") << en << none << false << 3
                                               << QStringList{QStringLiteral("section@1.00")};
        // Six characters without a blank fall under the short-key rule, although only one letter
        // is missing.
        QTest::newRow("short key, no near forms") << QStringLiteral("SECTON") << en << none << false << 3
                                                  << QStringList();
        QTest::newRow("digits must agree") << QStringLiteral("BOLT M10") << en << none << false << 3 << QStringList();
        // Both sides carry the digit 8, and one edit over 8 characters gives 1 - 1/8 = 0.875,
        // shown as 0.88.
        QTest::newRow("digits agree") << QStringLiteral("BOLTS M8") << en << none << false << 3
                                      << QStringList{QStringLiteral("m8@0.88")};
        QTest::newRow("industry not applied") << QStringLiteral("GATE VALVES") << en
                                              << QStringLiteral("process_petrochemical") << false << 3 << QStringList();
        QTest::newRow("industry applied, other code")
            << QStringLiteral("GATE VALVES") << en << QStringLiteral("mechanical_industrial") << true << 3 << QStringList();
        // The flag and the code both fit, unlike in the two rows above, and one edit over 11
        // characters gives 0.909.
        QTest::newRow("industry applied") << QStringLiteral("GATE VALVES") << en << QStringLiteral("process_petrochemical")
                                          << true << 3 << QStringList{QStringLiteral("valve@0.91")};
        QTest::newRow("limit 0") << QStringLiteral("GENERAL NOTE") << en << none << false << 0 << QStringList();
    }
    void suggestions()
    {
        QFETCH(QString, text);
        QFETCH(QString, source);
        QFETCH(QString, industry);
        QFETCH(bool, applied);
        QFETCH(int, limit);
        QFETCH(QStringList, expected);
        CadLocalDictionary dictionary(write(dictionaryFile(sampleEntries())));
        const QList<CadDictionarySuggestion> list =
            dictionary.suggestions(text, source, QStringLiteral("ru"), industry, applied, limit);
        QCOMPARE(ids(list), expected);
        // The target is ru in every row, so each suggestion must be marked as Russian.
        for (const CadDictionarySuggestion &s : list)
            QVERIFY(s.targetIsRussian);
    }

    void limitKeepsTheBest()
    {
        // The better forms come last on purpose. Against "MAIN PUMP ROOM" the scores in file order
        // are 1 - 2/15 = 0.87, 1 - 2/16 = 0.88, 1.00 and 1 - 1/15 = 0.93. With a limit of 3, p0
        // has to give way to later forms, so stopping after the first three hits would fail.
        const QStringList words{QStringLiteral("MAIN PUMP BOOMS"), QStringLiteral("MAIN PUMPS ROOMS"),
                                QStringLiteral("MAIN PUMP ROOM"), QStringLiteral("MAIN PUMP ROOMS")};
        QJsonArray entries;
        // The entries are not marked safe, for two reasons: they share their Chinese and Russian
        // texts, which safe entries may not do, and the exact form p2 has to appear as a
        // suggestion.
        for (int i = 0; i < words.size(); ++i)
            entries.append(entry(QStringLiteral("p%1").arg(i), QStringLiteral("泵房"), words.at(i),
                                 QStringLiteral("Насосная"), QStringLiteral("general"), false));
        CadLocalDictionary dictionary(write(dictionaryFile(entries)));
        QVERIFY2(dictionary.isLoaded(), qPrintable(dictionary.lastError()));
        const auto query = [&](int limit) {
            return ids(dictionary.suggestions(QStringLiteral("MAIN PUMP ROOM"), QStringLiteral("en"),
                                              QStringLiteral("zh"), QString(), false, limit));
        };
        QCOMPARE(query(10), (QStringList{QStringLiteral("p2@1.00"), QStringLiteral("p3@0.93"), QStringLiteral("p1@0.88"),
                                         QStringLiteral("p0@0.87")}));
        QCOMPARE(query(3), query(10).mid(0, 3));
    }

    void staticHelpers()
    {
        // Full-width letters become plain ones, case is folded, and each run of white space
        // shrinks to one blank with none left at the ends.
        QCOMPARE(CadLocalDictionary::normalizedKey(QStringLiteral("  ＧＥＮＥＲＡＬ\t\n Notes ")), QStringLiteral("general notes"));
        QCOMPARE(CadLocalDictionary::normalizedLanguage(QStringLiteral(" RUSSIAN ")), QStringLiteral("ru"));
        QCOMPARE(CadLocalDictionary::normalizedLanguage(QStringLiteral("Auto")), QStringLiteral("auto"));
        QCOMPARE(CadLocalDictionary::normalizedLanguage(QStringLiteral("de")), QStringLiteral("de"));
        QVERIFY(CadLocalDictionary::approvedStatus(QStringLiteral("trial_approved")));
        // The status is not trimmed, so a leading blank makes it unapproved.
        QVERIFY(!CadLocalDictionary::approvedStatus(QStringLiteral(" approved")));
        // Numbers are joined by U+001F, and a decimal point stays inside its number. The literal
        // is split because "\x1F" would otherwise take the following 1 as another hex digit.
        QCOMPARE(CadLocalDictionary::digitSignature(QStringLiteral("M12x1.5 L=40")), QStringLiteral("12\x1F" "1.5\x1F" "40"));
        QCOMPARE(CadLocalDictionary::digitSignature(QStringLiteral("PLAN")), QString());
        QCOMPARE(CadLocalDictionary::similarity(QStringLiteral("Plan"), QStringLiteral("PLAN ")), 1.0);
        QCOMPARE(CadLocalDictionary::similarity(QString(), QStringLiteral("x")), 0.0);
        // Three edits over the longer length of 7.
        QCOMPARE(CadLocalDictionary::similarity(QStringLiteral("kitten"), QStringLiteral("sitting")), 1.0 - 3.0 / 7.0);
        // Detecting the language works on the characters of the text and needs no loaded
        // dictionary. Digits alone give an empty language.
        const CadLocalDictionary dictionary{QString()};
        QCOMPARE(dictionary.detectedSourceLanguage(QStringLiteral("Разрез 1-1")), QStringLiteral("ru"));
        QCOMPARE(dictionary.detectedSourceLanguage(QStringLiteral("12.5")), QString());
    }

    // The delivered dictionary: the cut-offs of the scan never change what
    // the plain scan over every form would suggest.
    void deliveredDictionaryMatchesPlainScan()
    {
        const QString path = TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-dictionary.json");
        const QByteArray bytes = TestSupport::readFile(path);
        CadLocalDictionary dictionary(path);
        QVERIFY2(dictionary.isLoaded(), qPrintable(dictionary.lastError()));
        // Parsed from the file by the test's own code, so a form lost by the dictionary's loader
        // shows up as a difference.
        const QList<Form> forms = formsOf(bytes);
        const QStringList queries{QStringLiteral("GENERAL NOTE"), QStringLiteral("FIRE DAMPERS"), QStringLiteral("SECTION 3"),
                                  QStringLiteral("GATE VALVE DN100"), QStringLiteral("CHECK VALVES"), QStringLiteral("剖面"),
                                  QStringLiteral("框架梁配筋"), QStringLiteral("Общие указание"), QStringLiteral("ROOF PLANS"),
                                  QStringLiteral("SMOKE DETECTORS"), QStringLiteral("CABLE TRAYS"), QStringLiteral("PUMP 2")};
        const QList<QPair<QString, bool>> industries{{QStringLiteral("general"), false},
                                                     {QStringLiteral("fire_safety"), true},
                                                     {QStringLiteral("process_petrochemical"), true},
                                                     {QStringLiteral("hvac_building_services"), true}};
        for (const QString &query : queries) {
            for (const auto &[industry, applied] : industries) {
                // The reference needs a definite language, while the dictionary is given "auto"
                // below and has to arrive at the same one.
                const QString source = dictionary.detectedSourceLanguage(query);
                for (const QString &target : {QStringLiteral("zh-CN"), QStringLiteral("en"), QStringLiteral("ru")}) {
                    if (target == source)
                        continue;
                    QStringList got;
                    // The reference has no limit, so 1000 is meant to be high enough that nothing
                    // is cut off before the comparison.
                    for (const CadDictionarySuggestion &s :
                         dictionary.suggestions(query, QStringLiteral("auto"), target, industry, applied, 1000))
                        got.append(s.entryId + QLatin1Char('|') + s.sourceText + QLatin1Char('@') + QString::number(s.score, 'g', 17));
                    QCOMPARE(got, referenceSuggestions(forms, query, source, target, industry, applied));
                }
            }
        }
    }

    // Texts of real drawings and near forms of the delivered dictionary
    // (slips, added letters, numbers after a form, full-width digits) get the
    // suggestions of the plain scan over every form: the index only leaves
    // out forms that cannot pass.
    void indexedSuggestionsMatchPlainScan_data()
    {
        // Each row holds a whole list of queries, so the dictionary and its forms are read once
        // per row and not once per query.
        QTest::addColumn<QStringList>("queries");
        const QString dictionaryPath = TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-dictionary.json");
        const QList<Form> forms = formsOf(TestSupport::readFile(dictionaryPath));

        QStringList drawing;
        const QString textsPath =
            TestSupport::sourceDir() + QStringLiteral("/tests/translation/resources/protection/data/drawing-texts.json");
        for (const QJsonValue &value : QJsonDocument::fromJson(TestSupport::readFile(textsPath)).array())
            drawing.append(value.toObject().value(QStringLiteral("text")).toString());
        // An unreadable or empty file would give an empty row with nothing to compare, so this
        // stops before the row is added.
        QVERIFY(drawing.size() > 100);
        QTest::newRow("drawing texts") << drawing;

        QStringList dropped, added, numbered, wide;
        // Every eleventh form is taken, which spreads the sample over the whole file at a fraction
        // of the work.
        for (qsizetype i = 0; i < forms.size(); i += 11) {
            const QString &text = forms.at(i).text;
            QString slip = text;
            // Removes the middle character: "SECTION" has 7, so index 3 goes and "SECION" is left.
            // A form of one character becomes empty.
            slip.remove(slip.size() / 2, 1);
            dropped.append(slip);
            added.append(text + (forms.at(i).language == QLatin1String("zh-CN") ? QStringLiteral("层") : QStringLiteral("S")));
            // The numbers vary with the index, so the suffixes are not all alike: i = 11 gives "
            // 12" here and "-5/2" on the next line.
            numbered.append(text + QStringLiteral(" %1").arg(i % 40 + 1));
            numbered.append(text + QStringLiteral("-%1/2").arg(i % 7 + 1));
            QString w = text + QStringLiteral(" 12");
            // Replaces every 1 and 2 in the string, also those within the form itself, so both
            // digits in the query are full-width.
            w.replace(QLatin1Char('1'), QChar(0xFF11)).replace(QLatin1Char('2'), QChar(0xFF12));
            wide.append(w);
        }
        QTest::newRow("one character dropped") << dropped;
        QTest::newRow("one character added") << added;
        QTest::newRow("numbers after a form") << numbered;
        QTest::newRow("full-width digits") << wide;
    }
    void indexedSuggestionsMatchPlainScan()
    {
        QFETCH(QStringList, queries);
        const QString path = TestSupport::sourceDir() + QStringLiteral("/resources/rules/cad-dictionary.json");
        CadLocalDictionary dictionary(path);
        QVERIFY2(dictionary.isLoaded(), qPrintable(dictionary.lastError()));
        const QList<Form> forms = formsOf(TestSupport::readFile(path));
        int withSuggestions = 0;
        for (const QString &query : queries) {
            const QString source = dictionary.detectedSourceLanguage(query);
            // Without a detected language, as with a text of digits only, the reference has no
            // forms to scan, so the query is left out.
            if (source.isEmpty())
                continue;
            const QString target = source == QLatin1String("en") ? QStringLiteral("zh-CN") : QStringLiteral("en");
            // The industry code is passed in both rounds. With the flag off, entries of that
            // industry must stay out all the same.
            for (const bool applied : {false, true}) {
                QStringList got;
                for (const CadDictionarySuggestion &s : dictionary.suggestions(
                         query, QStringLiteral("auto"), target, QStringLiteral("process_petrochemical"), applied, 1000))
                    got.append(s.entryId + QLatin1Char('|') + s.sourceText + QLatin1Char('@') + QString::number(s.score, 'g', 17));
                const QStringList expected =
                    referenceSuggestions(forms, query, source, target, QStringLiteral("process_petrochemical"), applied);
                // The message names the query and both lists, because a row covers many queries
                // and its name alone would not show which one failed.
                QVERIFY2(got == expected, qPrintable(query + QStringLiteral(": ") + got.join(QLatin1Char(','))
                                                     + QStringLiteral(" != ") + expected.join(QLatin1Char(','))));
                withSuggestions += got.isEmpty() ? 0 : 1;
            }
        }
        // The table proves something only where there is something to find.
        QVERIFY(withSuggestions > 0);
    }
};

// Supplies a main() with a QCoreApplication, so the test runs without a display. The .moc file
// below is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(CadDictionaryTest)
#include "tst_cad_dictionary.moc"
