#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

std::unique_ptr<QObject> makeDocumentProtectionTest();
std::unique_ptr<QObject> makeMissedTranslationReviewTest();
std::unique_ptr<QObject> makeEngineCrosscheckTest();
std::unique_ptr<QObject> makeDocumentFontTest();

namespace OfficeTextCorpus {

// Texts the rules were written for: the examples of the rules themselves,
// CJK and Cyrillic technical texts.
QStringList examples();
// The unit texts of the committed Office packages (tests/office/data).
QStringList fixtureUnitTexts();
// Random texts over an alphabet of letters, digits, separators, quotes and
// scripts the patterns care about; the same for a given seed. With
// `plain` only characters whose classes every engine agrees on.
QStringList randomTexts(int count, int maxLength, quint32 seed, bool plain);
// "ab-ab-..." and the like: long runs where the strict pattern's look-aheads
// rescan the rest of the run.
QStringList longRuns(int length);

} // namespace OfficeTextCorpus
