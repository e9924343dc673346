#pragma once

#include "office/DocumentModel.h"
#include "office/DocumentFontService.h"
#include "records/DocumentTaskTypes.h"
#include "office/OoxmlTextPool.h"

#include <QHash>

#include <optional>

#include <vector>

// The outcome of rewriting a package.
struct OoxmlWriteResult
{
    bool success = false;
    QString errorMessage;
    QStringList warnings;           // the font profile's notes, on success
    QString outputPath;             // set whatever the outcome
    qint32 writtenUnits = 0;        // paragraphs and cell strings handed to a rewrite
    qint32 translatedSheetNames = 0;
    qint32 localizedNumberingLevels = 0;
};

// The text each unit is written with, by the unit's position in the model's
// list; a unit without one has no successful translation. About a dozen
// bytes a unit beside the characters, where a table of TranslationResult by
// key took some 240: with 250,000 tiny texts that table outweighed the
// part's tree.
class OoxmlTranslations
{
public:
    explicit OoxmlTranslations(qsizetype unitCount = 0);
    // The successful translations of `results` (by unit key), for `model`.
    static OoxmlTranslations fromResults(const DocumentModel &model,
                                         const QHash<QString, TranslationResult> &results);
    void set(qsizetype unit, QStringView text) { m_texts.set(unit, text); }
    // Nothing when the unit has none (or is out of range).
    std::optional<QString> find(qsizetype unit) const
    {
        return m_texts.has(unit) ? std::optional<QString>(m_texts.text(unit)) : std::nullopt;
    }

private:
    OoxmlTextPool m_texts;
};

// All the write needs of a model's units, by position: the part, the sort
// of element and its index, the source text, and whether the unit's
// disposition leaves it untouched. Some 30 bytes a unit beside the
// characters, where the unit list held some 140, so that list can go before
// the write: with 250,000 tiny paragraphs it outweighed the part's tree.
class OoxmlWriteUnits
{
public:
    // Takes the texts out of `model`'s units and frees its unit list; the
    // model keeps its kind and parts for the write.
    static OoxmlWriteUnits take(DocumentModel &model, const QHash<QString, DocumentUnitDisposition> &dispositions);
    // The same leaving the model whole.
    static OoxmlWriteUnits of(const DocumentModel &model, const QHash<QString, DocumentUnitDisposition> &dispositions);
    // The same with one disposition per unit, by position.
    static OoxmlWriteUnits take(DocumentModel &model, const QList<DocumentUnitDisposition> &dispositions);

    qsizetype size() const { return qsizetype(m_places.size()); }
    QString text(qsizetype unit) const { return m_texts.text(unit); }
    const QString &part(qsizetype unit) const { return m_parts.at(partIndex(unit)); }
    // Where part(unit) stands in parts().
    qint32 partIndex(qsizetype unit) const { return m_places[size_t(unit)].part; }
    DocumentUnitLocation location(qsizetype unit) const
    {
        return DocumentUnitLocation(m_places[size_t(unit)].location);
    }
    qint64 index(qsizetype unit) const { return m_places[size_t(unit)].index; }
    // Whether a disposition other than Translated keeps the unit as it is.
    bool untouched(qsizetype unit) const { return m_places[size_t(unit)].untouched; }
    // "PART#LOCATION#INDEX", as extraction made it.
    QString key(qsizetype unit) const;
    // Every part some unit is in, in the order of their first units.
    const QStringList &parts() const { return m_parts; }

private:
    struct Place
    {
        qint64 index = 0;
        qint32 part = 0;
        quint8 location = 0; // a DocumentUnitLocation: 16 bytes in all
        bool untouched = false;
    };
    // `untouched(position, unit)`: whether the unit's disposition keeps it as it is.
    template<typename Untouched>
    static OoxmlWriteUnits from(const DocumentModel &model, const Untouched &untouched);

    QStringList m_parts;
    std::vector<Place> m_places;
    OoxmlTextPool m_texts;
};

// Lists the translatable text units of a DOCX, XLSX or PPTX file in a fixed
// order with stable keys; the rewrite finds each unit again by its key.
// Static and reentrant; failures come back in the result (ok/success, error).
class OoxmlDocument
{
public:
    static DocumentModel extract(const DocumentTaskConfig &config);

    // Puts each translation back into the part its unit came from, in the
    // task's layout, and writes the output package. A failure writes nothing.
    // Of `model` only the kind and the parts count: the units come in `units`.
    static OoxmlWriteResult write(const DocumentTaskConfig &config, const DocumentModel &model,
                                  const OoxmlWriteUnits &units, const OoxmlTranslations &translations,
                                  const DocumentFontProfile &fonts);
    // The same with the model's units and the translations by unit key; only
    // successful ones count, and units whose disposition is present and not
    // Translated stay untouched.
    static OoxmlWriteResult write(const DocumentTaskConfig &config, const DocumentModel &model,
                                  const QHash<QString, TranslationResult> &translations,
                                  const DocumentFontProfile &fonts,
                                  const QHash<QString, DocumentUnitDisposition> &dispositions);
};
