#pragma once

#include <QString>

// Tests of one short drawing text: is it a keyword of a drawing, an
// abbreviation, a run of technical tokens, an electrical or installation
// label, or an identifier that may stay untranslated? The missed-translation
// detector rests on them; the role classifier asks some of them too.
//
// Pure functions of their input; the keyword list and the patterns are built
// once per process and only read, so any thread may call them.
// CadMissedTranslationDetector::isDeterministicEngineeringExpression belongs
// to the same family.
namespace CadIdentifierTests {

// Without placeholder tokens (each becomes a blank), MTEXT paragraph breaks
// (newlines), DXF special codes, MTEXT property codes and braces; NFKC.
QString stripCadMarkup(const QString &text);
// stripCadMarkup, white space simplified and trimmed.
QString preparedText(const QString &text);

// The first run of letters of the word, upper-cased, is a drawing keyword
// (FLOOR, NOTE, PUERTA, ...).
bool isTranslatableKeyword(const QString &word);
// Some run of letters of the text is a keyword.
bool containsTranslatableKeyword(const QString &text);

// 'HVAC', '(HVAC)', 'AHU 2', 'U.S.A.'; never a keyword.
bool isUppercaseAbbreviation(const QString &text);
// Two or more words of codes, material symbols, number groups, single
// capitals or abbreviations, at least one of them not an abbreviation
// ('PVC D110', 'DN100 PN16').
bool isTechnicalTokenSequence(const QString &text);
// Breaker ratings, mounting heights, single letters, code chains ('32A TPN MCCB').
bool isEngineeringLabel(const QString &text);
// Every Latin run of the text is a code or a unit; false without a Latin run.
bool latinRunsAreTechnical(const QString &text);
// The text may legitimately come back unchanged from a translation.
bool isProtectedStyleIdentifier(const QString &text);

} // namespace CadIdentifierTests
