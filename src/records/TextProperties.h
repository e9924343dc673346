#pragma once

#include <QSharedData>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QtAlgorithms>

#include <utility>
#include <vector>

struct DxfTextNumberBlock;

// The facts of one parsed text that differ from text to text (position,
// direction, sizes, handles), kept typed: as map entries they were most of
// a parse's memory. The numbers live in the block of the texts parsed
// together, and only those that are not +0.0 (most of them are) are stored.
struct DxfTextNumbers
{
    enum Flag : quint8 {
        HasDirection = 1,     // mtextDirectionX/Y/Z
        HasExtrusion = 2,     // extrusionX/Y/Z
        HasOwner = 4,         // ownerHandle
        HasInsertHandle = 8,  // insertHandle (the owner)
        HasSourceEntity = 16, // sourceEntityHandle
        HasBlockName = 32,    // blockName
    };
    enum Value : quint8 {
        Rotation,
        SourceZ,
        WidthFactor,
        AlignX,
        AlignY,
        Height43, // definedHeight and actualHeight
        ActualWidth,
        LineSpacingFactor,
        ValueCount
    };
    // What few texts have (a direction, an extrusion, a source entity).
    struct Rare
    {
        double direction[3] = {0.0, 0.0, 0.0};
        double extrusion[3] = {0.0, 0.0, 1.0};
        QString sourceEntityHandle;
    };

    const DxfTextNumberBlock *block = nullptr;
    quint32 valuesAt = 0; // the first stored value among the block's values
    // The owner handle and the block name (nearly every block holds its own
    // few texts: as a shared-map key it made a map per block), as indices
    // into the block's names: neighbouring texts nearly always have the same.
    quint32 ownerIndex = 0;
    quint32 blockNameIndex = 0;
    quint16 rareIndex = 0; // 1 + index among the block's rare facts; 0: none
    quint8 stored = 0;     // bit per Value
    quint8 flags = 0;

    inline double value(Value which) const;
    inline const Rare *rare() const;
    const QString &ownerHandle() const { return nameAt(ownerIndex); }
    const QString &blockName() const { return nameAt(blockNameIndex); }

private:
    inline const QString &nameAt(quint32 index) const;
};

// The numbers of the texts parsed together, a few hundred texts at a time.
// Filled while parsing, read-only afterwards; each text's properties hold a
// reference (8 bytes instead of a 16-byte shared pointer per text).
struct DxfTextNumberBlock : QSharedData
{
    std::vector<DxfTextNumbers> items;
    std::vector<double> values;
    std::vector<DxfTextNumbers::Rare> rare;
    QStringList names;
};

double DxfTextNumbers::value(Value which) const
{
    const quint32 bit = 1u << which;
    if (!(stored & bit))
        return 0.0;
    return block->values[valuesAt + quint32(qPopulationCount(quint32(stored) & (bit - 1)))];
}

const DxfTextNumbers::Rare *DxfTextNumbers::rare() const
{
    return rareIndex ? &block->rare[rareIndex - 1] : nullptr;
}

const QString &DxfTextNumbers::nameAt(quint32 index) const
{
    static const QString none;
    return block && index < quint32(block->names.size()) ? block->names.at(index) : none;
}

// A text's property map ("entityType", "rotation", ...), read and written
// like a QVariantMap. A parsed text keeps a map of its categorical facts,
// shared with every text of the same category, and its numbers typed; the
// whole map is built only for a caller that asks for it (toMap(), or an
// edit through asMap()). A key added later that the shared map does not hold
// (a text's sequence index, its unprocessed text) goes into a small map of
// the text's own, so the shared map stays shared. Const access never changes
// the object, so parse results stay safe to read from many threads.
class TextProperties
{
public:
    // What constFind() returns: a found entry or the end.
    class const_iterator
    {
    public:
        const_iterator() = default;
        const_iterator(const QString &key, const QVariant &value)
            : m_key(key)
            , m_value(value)
            , m_found(true)
        {
        }
        const QString &key() const { return m_key; }
        const QVariant &value() const { return m_value; }
        const QVariant &operator*() const { return m_value; }
        const QVariant *operator->() const { return &m_value; }
        bool operator==(const const_iterator &other) const
        {
            return m_found == other.m_found && (!m_found || m_key == other.m_key);
        }
        bool operator!=(const const_iterator &other) const { return !(*this == other); }

    private:
        QString m_key;
        QVariant m_value;
        bool m_found = false;
    };

    TextProperties() = default;
    TextProperties(const QVariantMap &map) // NOLINT: a map is a valid set of properties
        : m_map(map)
    {
    }
    // `numbers`, when given, lives in a block: the properties share it.
    TextProperties(const QVariantMap &shared, const DxfTextNumbers *numbers)
        : m_map(shared)
        , m_numbers(numbers)
    {
        retain();
    }
    TextProperties(const TextProperties &other)
        : m_map(other.m_map)
        , m_own(other.m_own)
        , m_numbers(other.m_numbers)
    {
        retain();
    }
    TextProperties(TextProperties &&other) noexcept
        : m_map(std::move(other.m_map))
        , m_own(std::move(other.m_own))
        , m_numbers(std::exchange(other.m_numbers, nullptr))
    {
    }
    ~TextProperties() { release(); }
    TextProperties &operator=(const TextProperties &other)
    {
        TextProperties copy(other);
        swap(copy);
        return *this;
    }
    TextProperties &operator=(TextProperties &&other) noexcept
    {
        TextProperties moved(std::move(other));
        swap(moved);
        return *this;
    }
    TextProperties &operator=(const QVariantMap &map)
    {
        m_map = map;
        m_own.clear();
        release();
        return *this;
    }
    void swap(TextProperties &other) noexcept
    {
        m_map.swap(other.m_map);
        m_own.swap(other.m_own);
        std::swap(m_numbers, other.m_numbers);
    }

    QVariant value(const QString &key, const QVariant &fallback = QVariant()) const;
    bool contains(const QString &key) const;
    const_iterator constFind(const QString &key) const;
    const_iterator find(const QString &key) const { return constFind(key); }
    const_iterator constEnd() const { return {}; }
    const_iterator cend() const { return {}; }
    const_iterator end() const { return {}; }
    QStringList keys() const;
    qsizetype size() const;
    qsizetype count() const { return size(); }
    bool isEmpty() const { return m_map.isEmpty() && m_own.isEmpty() && !m_numbers; }

    // The whole map, built on each call.
    QVariantMap toMap() const;
    operator QVariantMap() const { return toMap(); } // NOLINT: reads as the map it stands for

    void insert(const QString &key, const QVariant &value);
    qsizetype remove(const QString &key);
    // The whole map for in-place edits; the typed and own parts move into it.
    QVariantMap &asMap();
    operator QVariantMap &() { return asMap(); } // NOLINT: callers edit the map in place

    // Sharing, as QVariantMap's: a parsed text shares its categorical part.
    bool isDetached() const { return m_map.isDetached(); }
    bool isSharedWith(const TextProperties &other) const
    {
        return m_map.isSharedWith(other.m_map) && m_own.isSharedWith(other.m_own) && m_numbers == other.m_numbers;
    }
    const QVariantMap &sharedPart() const { return m_map; }
    // Replaces the categorical part; `map` must hold none of the typed keys.
    // Its values win over the text's own values of the same keys.
    void setSharedPart(const QVariantMap &map);
    const DxfTextNumbers *numbers() const { return m_numbers; }

    bool operator==(const TextProperties &other) const { return toMap() == other.toMap(); }
    bool operator!=(const TextProperties &other) const { return !(*this == other); }

private:
    void retain()
    {
        if (m_numbers)
            m_numbers->block->ref.ref();
    }
    // Drops the typed part.
    void release()
    {
        if (m_numbers) {
            releaseBlock(m_numbers->block);
            m_numbers = nullptr;
        }
    }
    // Out of line on purpose: the numbers live inside the block, so the
    // block pointer must not be read from them again once it is deleted.
    static void releaseBlock(const DxfTextNumberBlock *block);

    QVariantMap m_map;
    QVariantMap m_own; // never holds a key of m_map or a typed key
    const DxfTextNumbers *m_numbers = nullptr;
};

Q_DECLARE_TYPEINFO(TextProperties, Q_RELOCATABLE_TYPE);
