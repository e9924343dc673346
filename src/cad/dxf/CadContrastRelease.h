#pragma once

#include <QThreadPool>

#include <memory>
#include <tuple>
#include <utility>

// Frees what a finished write no longer needs on a pool thread: the
// placements, edits and indexes of a text-dense drawing take a tenth of a
// second to free, which the caller need not wait for. Only self-contained
// values belong here (nothing that refers to the caller's parse); the
// global pool finishes its tasks before the application ends.
template<typename... Values>
void releaseCadContrastLater(Values &&...values)
{
    auto held = std::make_shared<std::tuple<std::decay_t<Values>...>>(std::move(values)...);
    QThreadPool::globalInstance()->start([held = std::move(held)]() mutable { held.reset(); });
}
