#pragma once

#include <QObject>
#include <QString>

#include <memory>

// Every settings key the page reads or writes starts empty.
void clearPageSettings();

std::unique_ptr<QObject> makeDocumentPageTest();
std::unique_ptr<QObject> makeCheckpointIdentityTest();
std::unique_ptr<QObject> makeDocumentRunsTest();
std::unique_ptr<QObject> makeTaskResultsTest();
