#pragma once

#include <QObject>
#include <QString>

#include <memory>

// Every settings key the page reads or writes starts empty.
void clearPageSettings();

std::unique_ptr<QObject> makeDocumentPageTest();
