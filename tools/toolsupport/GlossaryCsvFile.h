#pragma once

#include "records/GlossaryTypes.h"

#include <QString>

namespace ToolSupport {

// The glossary of one direction ("common" domain) of a CSV file, chosen as
// the glossary store chooses it, through a store that lives only for the
// call. An empty path gives an empty glossary. "auto" as the source
// language is refused: the store gives no terms for it.
bool loadGlossaryCsv(const QString &path, const QString &from, const QString &to, GlossarySnapshot *snapshot,
                     QString *error);

} // namespace ToolSupport
