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
    static bool isSafePlainTranslation(const QString &text);
    static QString semanticFingerprint();

    static bool hasInlineFormatting(const QString &text);
};
