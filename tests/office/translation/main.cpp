/*
 * Builds the five test objects of the translation tests and hands them to one runner, whose return
 * value becomes the exit code. The application object is created first and outlives the tests. The
 * fixture functions supply text units and package paths built the same way for each caller.
 */
#include "OfficeTranslationTests.h"

#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>

#include <vector>

namespace OfficeTranslationFixtures {

DocumentTextUnit unit(int index, const QString &text, DocumentUnitKind kind)
{
    DocumentTextUnit made;
    // A sheet name belongs to the workbook part; any other kind is placed as a paragraph of the
    // Word body.
    made.partPath = kind == DocumentUnitKind::SheetName ? QStringLiteral("xl/workbook.xml")
                                                        : QStringLiteral("word/document.xml");
    made.location = kind == DocumentUnitKind::SheetName ? DocumentUnitLocation::SheetName
                                                        : DocumentUnitLocation::Paragraph;
    made.kind = kind;
    made.index = index;
    made.text = text;
    return made;
}

QList<DocumentTextUnit> units(const QStringList &texts)
{
    QList<DocumentTextUnit> made;
    // The index is the list size before the append, so the units count from 0 in text order.
    for (const QString &text : texts)
        made.append(unit(int(made.size()), text));
    return made;
}

QStringList packages()
{
    const QDir data(TestSupport::sourceDir() + QStringLiteral("/tests/office/data"));
    QStringList paths;
    for (const QString &name : data.entryList({QStringLiteral("*.docx"), QStringLiteral("*.xlsx"),
                                               QStringLiteral("*.pptx"), QStringLiteral("*.PPTX")},
                                              QDir::Files, QDir::Name))
        paths.append(data.filePath(name));
    return paths;
}

} // namespace OfficeTranslationFixtures

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<std::unique_ptr<QObject>> tests;
    tests.push_back(makeDocumentPlannerTest());
    tests.push_back(makeCachedTranslationTest());
    tests.push_back(makeOfficeRoundTripTest());
    tests.push_back(makeDoctoolPlanTest());
    tests.push_back(makeDocumentRepairsTest());
    return TestSupport::runTestObjects(tests, argc, argv);
}
