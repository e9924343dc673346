#pragma once

// Internals of the fragment context detector, for its tests and bench.

#include "cad/analysis/CadFragmentContextDetector.h"

namespace CadFragmentDetection {

// How partners are found: through grids keyed by scope and height class
// (what detect() uses), or by visiting every text and every drawn line for
// every text, the plain scan the grids must agree with.
enum class Scan { Indexed, Pairwise };

QList<CadFragmentAssessment> detect(const QList<TextEntity> &texts, const QList<CadTextRoleAssessment> &roles,
    const QList<CadAxisSegment> &segments, Scan scan);

// First 16 hex digits of the SHA-256 of the fingerprint, the kind and the
// member ids, joined with U+001F.
QString fragmentGroupId(const QString &kind, const QStringList &memberIds);
// The id of a wrapped pair, from its two normalised texts: the same wherever
// the pair stands.
QString wrappedLinesGroupId(const QString &upperText, const QString &lowerText);

bool isNumericText(const QString &normalizedText);
bool isNumericSlotSentence(const QString &text); // NFKC, blanks kept

} // namespace CadFragmentDetection
