#pragma once

#include <memory>

class ICadDictionary;
class IParser;
class IProtectionUnit;
class ITranslator;
class IWriter;
class PostProcessor;
class PreProcessor;
class TranslationCache;

// The shared services a CAD task runs with. The scheduler holds one set and
// copies it to each task's coordinator; a copy shares the services, it does
// not duplicate them.
struct CadTaskServices
{
    std::shared_ptr<IParser> parser;
    std::shared_ptr<ITranslator> translator;
    std::shared_ptr<IWriter> writer;
    std::shared_ptr<PreProcessor> preProcessor;
    std::shared_ptr<PostProcessor> postProcessor;
    std::shared_ptr<IProtectionUnit> protectionUnit;
    std::shared_ptr<ICadDictionary> cadDictionary;      // may be empty
    std::shared_ptr<TranslationCache> translationCache; // may be empty

    // Every service a task cannot run without is set.
    bool isComplete() const
    {
        return parser && translator && writer && preProcessor && postProcessor && protectionUnit;
    }
};
