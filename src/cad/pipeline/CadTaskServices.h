#pragma once

#include <memory>
#include <utility>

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

// The one-service setters the scheduler and a coordinator both offer. Owner
// stores each service its own way (the scheduler under its lock) through a
// `storeService(field, value)` it lets this base call.
template <typename Owner>
class CadTaskServiceSetters
{
public:
    void setParser(std::shared_ptr<IParser> parser) { put(&CadTaskServices::parser, std::move(parser)); }
    void setTranslator(std::shared_ptr<ITranslator> translator)
    {
        put(&CadTaskServices::translator, std::move(translator));
    }
    void setWriter(std::shared_ptr<IWriter> writer) { put(&CadTaskServices::writer, std::move(writer)); }
    void setPreProcessor(std::shared_ptr<PreProcessor> preProcessor)
    {
        put(&CadTaskServices::preProcessor, std::move(preProcessor));
    }
    void setPostProcessor(std::shared_ptr<PostProcessor> postProcessor)
    {
        put(&CadTaskServices::postProcessor, std::move(postProcessor));
    }
    void setProtectionUnit(std::shared_ptr<IProtectionUnit> protectionUnit)
    {
        put(&CadTaskServices::protectionUnit, std::move(protectionUnit));
    }
    // May be empty.
    void setCadDictionary(std::shared_ptr<ICadDictionary> dictionary)
    {
        put(&CadTaskServices::cadDictionary, std::move(dictionary));
    }
    // May be empty.
    void setTranslationCache(std::shared_ptr<TranslationCache> cache)
    {
        put(&CadTaskServices::translationCache, std::move(cache));
    }

protected:
    ~CadTaskServiceSetters() = default;

private:
    template <typename Service>
    void put(std::shared_ptr<Service> CadTaskServices::*field, std::shared_ptr<Service> service)
    {
        static_cast<Owner *>(this)->storeService(field, std::move(service));
    }
};
