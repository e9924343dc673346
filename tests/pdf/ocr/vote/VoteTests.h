#pragma once

#include <QObject>

#include <memory>

// The test objects of region voting, run one after another by main().
std::unique_ptr<QObject> makeCandidatesTest();
