#pragma once

#include <QString>

// The system prompts of the chat-completions requests, exactly as sent.
// Addenda begin with one space and are appended without a separator.
namespace TranslationPrompts {

// Base prompt of "cad" and of every profile without a prompt of its own.
QString cadPrompt();
// Added when an item carries a technical-expression context.
QString technicalExpressionAddendum();
// Added when an item is marked explicit_chinese_to_western.
QString westernAddendum();
// Added when the batch holds only short English CAD labels for Chinese.
QString shortLabelAddendum();
// Base prompt of CAD batches with items marked explicit_chinese_to_russian.
QString russianPrompt();
// Added to the Russian prompt for soft repairs.
QString missedTranslationAddendum();
// Closes the Russian prompt.
QString schemaAddendum();
// Profile "cad-quality-repair".
QString cadRepairPrompt();
// Profile "cad-soft-quality-repair".
QString cadSoftRepairPrompt();
// Profile "document".
QString documentPrompt();
// Profile "document-phrase".
QString documentPhrasePrompt();
// Profile "document-quality-repair".
QString documentRepairPrompt();
// Profile "filename".
QString fileNamePrompt();
// Profile "industry-detection".
QString industryPrompt();

} // namespace TranslationPrompts
