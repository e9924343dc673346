/*
 * Turns a pipeline's stage text into the name shown in the stage column. An exact lookup in a
 * fixed table comes first, then a pattern for the one stage that carries counts, and text matching
 * neither is handed back. updateTask calls it after normalisedState, so it also receives words
 * that are already translated.
 */
#include "ui/views/TranslationTaskPanel.h"

#include <QHash>
#include <QRegularExpression>

// The pipelines name their stages in English (tools and logs read those keys);
// the stage column shows the Chinese name. Keys are compared trimmed and in
// lower case.
QString TranslationTaskPanel::stageDisplayName(const QString &stage)
{
    // Built once, on the first call. The values are literals marked for translation and go through
    // tr at each lookup; storing tr results here would fix the language in use at that first call.
    // A new key must be written in lower case without outer spaces, since just the incoming text
    // is normalised.
    static const QHash<QString, const char *> names = {
        // Drawings
        {QStringLiteral("starting"), QT_TR_NOOP("正在启动")},
        {QStringLiteral("resuming"), QT_TR_NOOP("正在恢复")},
        {QStringLiteral("parsing"), QT_TR_NOOP("正在读取图纸")},
        {QStringLiteral("parsing cad file"), QT_TR_NOOP("正在读取图纸")},
        {QStringLiteral("indexing cad text"), QT_TR_NOOP("正在读取图纸文字")},
        {QStringLiteral("pre-processing"), QT_TR_NOOP("正在预处理")},
        {QStringLiteral("analyzing drawing industry"), QT_TR_NOOP("正在识别图纸行业")},
        {QStringLiteral("planning translation"), QT_TR_NOOP("正在规划翻译")},
        {QStringLiteral("translating"), QT_TR_NOOP("正在翻译")},
        {QStringLiteral("quality checking"), QT_TR_NOOP("正在质量检查")},
        {QStringLiteral("optimizing large drawing layout"), QT_TR_NOOP("正在优化大图纸版面")},
        {QStringLiteral("writing local translated dxf"), QT_TR_NOOP("正在写入译文 DXF")},
        {QStringLiteral("validating translated drawing"), QT_TR_NOOP("正在校验译文图纸")},
        {QStringLiteral("committing translated output"), QT_TR_NOOP("正在保存译文文件")},
        {QStringLiteral("converting translated dwg"), QT_TR_NOOP("正在生成 DWG 文件")},
        {QStringLiteral("write failed"), QT_TR_NOOP("写入失败")},
        // Office documents
        {QStringLiteral("reading office package"), QT_TR_NOOP("正在读取文档")},
        {QStringLiteral("analyzing document industry"), QT_TR_NOOP("正在识别文档行业")},
        {QStringLiteral("mining repeated phrases"), QT_TR_NOOP("正在提取重复短语")},
        {QStringLiteral("translating repeated phrases"), QT_TR_NOOP("正在翻译重复短语")},
        {QStringLiteral("planning consistent translation"), QT_TR_NOOP("正在规划统一译法")},
        {QStringLiteral("translating document text"), QT_TR_NOOP("正在翻译文档文字")},
        {QStringLiteral("validating target fonts"), QT_TR_NOOP("正在检查目标字体")},
        {QStringLiteral("writing office package"), QT_TR_NOOP("正在写入文档")},
        // PDF
        {QStringLiteral("preparing pdf translation"), QT_TR_NOOP("正在准备 PDF 翻译")},
        {QStringLiteral("analyzing pdf pages"), QT_TR_NOOP("正在分析 PDF 页面")},
        {QStringLiteral("running pdf ocr"), QT_TR_NOOP("正在识别扫描页文字")},
        {QStringLiteral("extracting pdf text"), QT_TR_NOOP("正在提取 PDF 文字")},
        {QStringLiteral("translating pdf text"), QT_TR_NOOP("正在翻译 PDF 文字")},
        {QStringLiteral("writing pdf layout"), QT_TR_NOOP("正在写入 PDF 版面")},
        {QStringLiteral("verifying output pdf"), QT_TR_NOOP("正在校验输出 PDF")},
        {QStringLiteral("waiting for pdf engine"), QT_TR_NOOP("等待 PDF 引擎空闲")},
    };
    const QString key = stage.trimmed().toLower();
    if (const auto it = names.constFind(key); it != names.constEnd())
        return tr(it.value());
    // Matches the whole key: "translating 12/340 unique units" gives 正在翻译 12/340 条. The digits are
    // copied as text, so their size does not matter.
    static const QRegularExpression units(QStringLiteral("^translating (\\d+)/(\\d+) unique units$"));
    if (const QRegularExpressionMatch match = units.match(key); match.hasMatch())
        return tr("正在翻译 %1/%2 条").arg(match.captured(1), match.captured(2));
    // The text as given, not the lowered key, so an unlisted stage keeps its capitals and spaces.
    return stage;
}
