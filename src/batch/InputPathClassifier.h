#pragma once

#include <QString>

// What a path dropped onto the window holds. The kinds have no names:
// 0 missing, unreadable, a symbolic link or neither file nor folder;
// 1 a CAD file (dxf, dwg); 2 a document file (docx, xlsx, pptx, pdf);
// 3 a folder with CAD files only; 4 a folder with documents only; 5 a folder
// with both; 6 a file of another kind; 7 a folder with neither.
// Folders are walked without following links and without hidden files.
class InputPathClassifier
{
public:
    static int classify(const QString &path);

    static bool hasCadSuffix(const QString &path);
    static bool hasDocumentSuffix(const QString &path);
};
