#pragma once

#include <QString>

struct TextEntity;

// Rules for MTEXT inline formatting: whether a text carries codes, what a
// reader sees of it, and whether a translation is plain enough to write as
// it stands. The version enters translation cache keys.
class MTextPlainTextProjection
{
public:
    static bool requiresPlainTextRewrite(const TextEntity &entity);
    static QString visibleText(const QString &text);
    // The visible text with the codes a translation must carry back as they
    // were written: stacked fractions (with a brace group that only sizes
    // them), %%c, %%d and %%p, fields "%<\...>%", the dimension-text break
    // \X and caret codes such as ^J. The planner translates this text;
    // protection turns those codes into tokens.
    static QString translatableText(const QString &text);
    // Not empty and free of inline formatting other than the codes that
    // translatableText keeps.
    static bool isSafePlainTranslation(const QString &text);
    static QString semanticFingerprint();

    static bool hasInlineFormatting(const QString &text);

    // Whether `translation` leaves `source` as it is: equal, or (an MTEXT
    // translated through its visible text) equal to what a reader sees of it.
    static bool leavesUnchanged(const TextEntity &source, const QString &translation);
    // The source's %%c, %%d and %%p codes, as it spells them, in place of
    // the Ø, ° and ± that its visible text showed them as, where the source
    // holds the code and not the character itself: SHX fonts draw the codes,
    // not the characters.
    static QString restoreSpecialCodes(const QString &translation, const QString &source);
};
