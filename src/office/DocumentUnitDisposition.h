#pragma once

#include <QtGlobal>

// How the rewrite treats one unit. The planner sets the first four; the
// engine sets `fallback` when it keeps the source text after a failure.
// Every value but `translated` leaves the unit's element untouched.
enum class DocumentUnitDisposition : qint32 {
    translated = 0,
    protectedOnly = 1,  // every letter lies inside protected spans
    noSourceScript = 2, // letters, but none of the source language's script
    noLetters = 3,      // empty after normalisation, or no letter at all
    fallback = 4,
};
