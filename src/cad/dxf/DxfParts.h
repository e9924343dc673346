#pragma once

#include <QtGlobal>

#include <future>
#include <vector>

// Runs work(0) .. work(parts - 1): part 0 on this thread, the others on
// helper threads. Returns once every part is done.
template <typename Work>
void runDxfParts(qsizetype parts, const Work &work)
{
    std::vector<std::future<void>> helpers;
    for (qsizetype part = 1; part < parts; ++part)
        helpers.push_back(std::async(std::launch::async, [&work, part] { work(part); }));
    work(0);
    for (std::future<void> &helper : helpers)
        helper.get();
}
