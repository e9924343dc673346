#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

// A deterministic stand-in for a model's translation on the PDF provider's
// wire, so that tests know the expected output of every unit:
// - a text the engine classifies as an e-mail address, a code or a company
//   name comes back unchanged, as a model leaves it;
// - to a Chinese target, each run of two or more ASCII letters becomes
//   ceil(n / 2) common Han characters chosen by a hash of the word;
// - to a western target, each Han character becomes one of 64 syllables,
//   two syllables to a word;
// - digits, punctuation, other scripts and the protected tokens stay.
namespace PdfPseudoTranslation {

std::string translate(const std::string &text, const std::vector<std::string> &protectedTokens,
                      const std::string &targetLanguage);
QString translate(const QString &text, const QStringList &protectedTokens, const QString &targetLanguage);

} // namespace PdfPseudoTranslation
