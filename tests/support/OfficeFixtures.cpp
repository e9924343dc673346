/*
 * Writes small office documents for tests through an inline Python script.
 */
#include "OfficeFixtures.h"

#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>

bool writeOfficeFile(const QString &path, const QStringList &texts)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    static const char script[] =
        "import sys\n"
        "path, texts = sys.argv[1], sys.argv[2:]\n"
        "if path.lower().endswith('.xlsx'):\n"
        "    import openpyxl\n"
        "    book = openpyxl.Workbook()\n"
        "    for row, text in enumerate(texts, 1):\n"
        "        book.active.cell(row=row, column=1, value=text)\n"
        "    book.save(path)\n"
        "else:\n"
        "    import docx\n"
        "    document = docx.Document()\n"
        "    for text in texts:\n"
        "        document.add_paragraph(text)\n"
        "    document.save(path)\n";
    // Texts travel as separate arguments and need no quoting. Two texts fill A1 and A2 of an
    // .xlsx, or two paragraphs otherwise. A missing Python module makes this false.
    return TestSupport::runPython(QString::fromLatin1(script), QStringList{path} + texts).exitCode == 0;
}
