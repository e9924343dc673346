#pragma once

#include "records/GlossaryTypes.h"

#include <QObject>
#include <QString>

#include <vector>

// The glossary test classes register themselves; main.cpp runs them all.
namespace GlossaryTests {

using Factory = QObject *(*)();
int registerTest(Factory factory);
const std::vector<Factory> &registeredTests();

// tests/translation/resources/glossary/data
QString dataDir();

// A term with the given fields and the record defaults elsewhere.
GlossaryTerm term(const QString &source, const QString &target, const QString &matchMode = QStringLiteral("phrase"),
                  int priority = 5);

// Runs SQL through the sqlite3 program on a database file; its output.
QString sqlite(const QString &database, const QString &sql);

} // namespace GlossaryTests

#define GLOSSARY_TEST(Class)                                                                       \
    static const int registered##Class =                                                          \
        GlossaryTests::registerTest([]() -> QObject * { return new Class; });
