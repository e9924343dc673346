#pragma once

#include "pdf/translation/TranslationProvider.h"

#include <QByteArray>
#include <QObject>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

std::unique_ptr<QObject> makeProviderContractTest();
std::unique_ptr<QObject> makeChatExchangeTest();
std::unique_ptr<QObject> makeExchangeToolTest();
std::unique_ptr<QObject> makeLeaseClientTest();
std::unique_ptr<QObject> makeClientRepairsTest();
std::unique_ptr<QObject> makeUnitIsolationTest();
std::unique_ptr<QObject> makeClientOnLoopbackTest();
std::unique_ptr<QObject> makePdfRunRecordsTest();
std::unique_ptr<QObject> makeDocumentAnalysisTest();
std::unique_ptr<QObject> makePublicationTest();
std::unique_ptr<QObject> makeTextLineUnitsTest();
std::unique_ptr<QObject> makeTranslationFixturesTest();
std::unique_ptr<QObject> makeTextPlacementTest();
std::unique_ptr<QObject> makeNativeStreamUnitsTest();
std::unique_ptr<QObject> makeNativeStreamRouteTest();

namespace plexa::pdfapi {
struct Document;
struct Page;
struct TextPage;
} // namespace plexa::pdfapi

namespace PdfTranslationTests {

// One page of a PDF held in memory, loaded with its text page; all null when
// the bytes or the page do not load. The PDF layer must be started.
struct TextLoadedPage
{
    TextLoadedPage(const QByteArray &pdf, int index);
    ~TextLoadedPage();
    TextLoadedPage(const TextLoadedPage &) = delete;
    TextLoadedPage &operator=(const TextLoadedPage &) = delete;

    QByteArray bytes;
    plexa::pdfapi::Document *document = nullptr;
    plexa::pdfapi::Page *page = nullptr;
    plexa::pdfapi::TextPage *text = nullptr;
};

// A unit with an id, a text and its tokens as the engine computes them.
plexa::translation::TranslationUnit unit(const std::string &id, const std::string &text,
                                         const std::string &type = "text_line");
plexa::translation::TranslationRequest request(std::initializer_list<plexa::translation::TranslationUnit> units,
                                               const std::string &source = "en",
                                               const std::string &target = "zh-CN");

} // namespace PdfTranslationTests

// Rows of the provider tests' data tables.
Q_DECLARE_METATYPE(plexa::translation::TranslationRequest)
Q_DECLARE_METATYPE(plexa::translation::TranslationResponse)
