/*
 * Builds names for translated files and folders from a stem plus language tags, and works the
 * other way to tell whether a name already carries them. Both directions rest on the same short
 * tags: a language code is reduced to a tag and joined to the stem with "_", and a name is later
 * split at "_" and its last sections are looked up in the tag set. An index of a folder's drawings
 * lets the stricter test demand that the drawing an output would come from is really there.
 */
#include "batch/OutputNamePolicy.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>

#include <functional>

namespace {

// Tags recognised at the end of a name, in lower case, so a section is lower-cased before the
// lookup. "auto" and "translated" are included because languageAbbreviation can return them.
const QSet<QString> &languageTags()
{
    static const QSet<QString> tags = [] {
        QSet<QString> set;
        for (const char *tag : {"auto", "translated", "ar", "am", "az", "be", "bg", "pl", "de", "ru",
                                "fr",   "fil",        "kk", "ht", "ko", "nl", "km", "cs", "kn", "hr",
                                "lo",   "ro",         "ms", "bn", "my", "af", "ne", "pt", "ja", "sv",
                                "sr",   "so",         "tg", "ta", "th", "tr", "ur", "uk", "uz", "es",
                                "he",   "el",         "hu", "it", "hi", "id", "en", "vi", "cn", "zh"})
            set.insert(QString::fromLatin1(tag));
        return set;
    }();
    return tags;
}

// Accepts 2, 3, 15 and so on. 1, 02 and +2 are refused, since collision numbers start at 2 and
// carry no sign or leading zero; an empty section fails the conversion.
bool isCollisionNumber(const QString &section)
{
    bool ok = false;
    const qlonglong number = section.toLongLong(&ok);
    return ok && number >= 2 && !section.startsWith(QLatin1Char('+')) && !section.startsWith(QLatin1Char('0'));
}

} // namespace

FolderDrawingNames::FolderDrawingNames(const QStringList &fileNames)
{
    for (const QString &name : fileNames)
        add(name);
}

void FolderDrawingNames::add(const QString &fileName)
{
    // site.v2.DXF is filed under the stem "site.v2" with the suffix "dxf". The stem keeps its
    // case, so looking it up is case-sensitive.
    const QFileInfo info(fileName);
    m_suffixesByStem[info.completeBaseName()].insert(info.suffix().toLower());
}

bool FolderDrawingNames::contains(const QString &stem, const QString &suffix) const
{
    const auto it = m_suffixesByStem.constFind(stem);
    if (it == m_suffixesByStem.constEnd())
        return false;
    return suffix.isEmpty() || it.value().contains(suffix.toLower());
}

QString OutputNamePolicy::languageAbbreviation(const QString &languageCode)
{
    // Only the part before the first "-" or "_" counts: "zh-CN" gives "cn" and "PT_br" gives "pt",
    // while "german" or an empty code falls through to "translated".
    const QString code = languageCode.trimmed().toLower();
    static const QRegularExpression separator(QStringLiteral("[-_]"));
    const QString part = code.section(separator, 0, 0);
    if (part == u"zh" || part == u"chinese")
        return QStringLiteral("cn");
    if (part == u"en" || part == u"english")
        return QStringLiteral("en");
    if (part == u"ru" || part == u"russian")
        return QStringLiteral("ru");
    if (part == u"auto")
        return QStringLiteral("auto");
    static const QRegularExpression shortCode(QStringLiteral("^[a-z]{2,3}$"));
    if (shortCode.match(part).hasMatch())
        return part;
    return QStringLiteral("translated");
}

QString OutputNamePolicy::taggedStem(const QString &stem, const QString &language)
{
    return stem + QLatin1Char('_') + languageAbbreviation(language);
}

QString OutputNamePolicy::taggedStem(const QString &stem, const QString &sourceLanguage,
                                     const QString &targetLanguage, OutputLanguageOrder order)
{
    // For the stem plan, from zh to en, the three orders give plan_cn_en, plan_en_cn and, with the
    // target only, plan_en.
    const QString source = languageAbbreviation(sourceLanguage);
    const QString target = languageAbbreviation(targetLanguage);
    switch (order) {
    case OutputLanguageOrder::SourceThenTarget:
        return stem + QLatin1Char('_') + source + QLatin1Char('_') + target;
    case OutputLanguageOrder::TargetThenSource:
        return stem + QLatin1Char('_') + target + QLatin1Char('_') + source;
    case OutputLanguageOrder::TargetOnly:
        break;
    }
    return stem + QLatin1Char('_') + target;
}

namespace {

QString withSuffix(const QString &taggedStem, const QFileInfo &input, const QString &suffixOverride)
{
    // A blank override counts as none. The dot is added below, so an override is passed without
    // one.
    const QString suffix = suffixOverride.trimmed().isEmpty() ? input.suffix() : suffixOverride;
    return suffix.isEmpty() ? taggedStem : taggedStem + QLatin1Char('.') + suffix;
}

QString siblingFolder(const QString &inputDirectory, const std::function<QString(const QString &)> &tag)
{
    // Cleaning drops a trailing slash, which would otherwise leave the folder without a name:
    // /data/plans/ tagged "cn" becomes /data/plans_cn.
    const QFileInfo folder(QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(inputDirectory).absoluteFilePath())));
    QString name = folder.fileName();
    // A root folder has no name of its own, so its output folder is built on "translated" and lies
    // inside the root.
    if (name.isEmpty())
        name = QStringLiteral("translated");
    return QDir::cleanPath(folder.absolutePath() + QLatin1Char('/') + tag(name));
}

} // namespace

QString OutputNamePolicy::translatedFileName(const QFileInfo &input, const QString &language,
                                             const QString &suffixOverride)
{
    return withSuffix(taggedStem(input.completeBaseName(), language), input, suffixOverride);
}

QString OutputNamePolicy::translatedFileName(const QFileInfo &input, const QString &sourceLanguage,
                                             const QString &targetLanguage, OutputLanguageOrder order,
                                             const QString &suffixOverride)
{
    return withSuffix(taggedStem(input.completeBaseName(), sourceLanguage, targetLanguage, order), input,
                      suffixOverride);
}

QString OutputNamePolicy::defaultOutputDirectory(const QString &inputDirectory, const QString &language)
{
    return siblingFolder(inputDirectory, [&](const QString &name) { return taggedStem(name, language); });
}

QString OutputNamePolicy::defaultOutputDirectory(const QString &inputDirectory, const QString &sourceLanguage,
                                                 const QString &targetLanguage, OutputLanguageOrder order)
{
    return siblingFolder(inputDirectory, [&](const QString &name) {
        return taggedStem(name, sourceLanguage, targetLanguage, order);
    });
}

bool OutputNamePolicy::isLanguageTag(const QString &section)
{
    return languageTags().contains(section.toLower());
}

bool OutputNamePolicy::isTranslationOutputName(const QFileInfo &file)
{
    const QString base = file.completeBaseName();
    if (base.endsWith(QLatin1String("_translated"), Qt::CaseInsensitive))
        return true;
    return isLanguageTag(base.section(QLatin1Char('_'), -1));
}

bool OutputNamePolicy::isTranslationOutputName(const QFileInfo &file, const FolderDrawingNames &folderDrawings)
{
    // Example with plan.dxf in the folder and the file plan_en_cn_2.dxf: "2" is no tag, so the
    // full list fails at once. Without the number, "cn" leaves plan_en, which is not a drawing;
    // taking "en" off as well leaves plan, which is, so the file counts as an output.
    QStringList sections = file.completeBaseName().split(QLatin1Char('_'));
    QList<QStringList> numbered = {sections};
    if (sections.size() > 2 && isCollisionNumber(sections.constLast()))
        numbered.append(sections.mid(0, sections.size() - 1));
    for (const QStringList &withTags : std::as_const(numbered)) {
        // One or two trailing tags, in either order.
        for (int tags = 1; tags <= 2 && tags < withTags.size(); ++tags) {
            if (!isLanguageTag(withTags.at(withTags.size() - tags)))
                break;
            const QStringList rest = withTags.mid(0, withTags.size() - tags);
            const QString stem = rest.join(QLatin1Char('_'));
            if (!stem.isEmpty() && folderDrawings.contains(stem))
                return true;
            // The collision form: stem, "_" and the drawing's own suffix.
            if (rest.size() > 1) {
                // Covers plan_dxf_cn.dxf: after "cn" is taken off, "dxf" is read as the suffix and
                // plan.dxf must exist with exactly that suffix.
                const QString plainStem = rest.mid(0, rest.size() - 1).join(QLatin1Char('_'));
                if (!plainStem.isEmpty() && folderDrawings.contains(plainStem, rest.constLast()))
                    return true;
            }
        }
    }
    return false;
}

bool OutputNamePolicy::isOutputUpToDate(const QFileInfo &source, const QFileInfo &output)
{
    // A missing or empty output has to be made again. Equal times count as up to date, because a
    // file system with coarse time stamps can give both files the same one.
    if (!source.isFile() || !output.isFile() || output.size() <= 0)
        return false;
    const QDateTime sourceTime = source.lastModified();
    const QDateTime outputTime = output.lastModified();
    return sourceTime.isValid() && outputTime.isValid() && outputTime >= sourceTime;
}

OutputLanguageOrder OutputNamePolicy::orderFromMode(int mode)
{
    // The range is checked before the cast, so a negative mode also becomes TargetOnly and no
    // value outside the enumeration gets through.
    return mode >= 0 && mode <= 2 ? OutputLanguageOrder(mode) : OutputLanguageOrder::TargetOnly;
}
