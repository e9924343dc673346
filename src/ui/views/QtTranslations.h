#pragma once

class QCoreApplication;

// Loads Qt's own Chinese texts ("qtbase_zh_CN" from Qt's translations
// folder), so standard buttons and dialogs read "是", "否", "确定", "取消".
// The translator is owned by the application. False when the file is
// missing: Qt's English texts stay.
bool installQtTranslations(QCoreApplication &app);
