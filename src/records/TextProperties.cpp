#include "records/TextProperties.h"

#include <QHash>

#include <array>

namespace {

enum NumberKey : int {
    Rotation, SourceZ, DirectionX, DirectionY, DirectionZ, ExtrusionX, ExtrusionY, ExtrusionZ, WidthFactor, AlignX,
    AlignY, DefinedHeight, ActualWidth, ActualHeight, LineSpacingFactor, OwnerHandle, InsertHandle,
    SourceEntityHandle, BlockName, NumberKeyCount
};

const std::array<QString, NumberKeyCount> &numberKeyNames()
{
    static const std::array<QString, NumberKeyCount> names = {
        QStringLiteral("rotation"), QStringLiteral("sourceZ"), QStringLiteral("mtextDirectionX"),
        QStringLiteral("mtextDirectionY"), QStringLiteral("mtextDirectionZ"), QStringLiteral("extrusionX"),
        QStringLiteral("extrusionY"), QStringLiteral("extrusionZ"), QStringLiteral("widthFactor"),
        QStringLiteral("alignX"), QStringLiteral("alignY"), QStringLiteral("definedHeight"),
        QStringLiteral("actualWidth"), QStringLiteral("actualHeight"), QStringLiteral("lineSpacingFactor"),
        QStringLiteral("ownerHandle"), QStringLiteral("insertHandle"), QStringLiteral("sourceEntityHandle"),
        QStringLiteral("blockName"),
    };
    return names;
}

int numberKeyOf(const QString &key)
{
    static const QHash<QString, int> keys = [] {
        QHash<QString, int> table;
        for (int i = 0; i < NumberKeyCount; ++i)
            table.insert(numberKeyNames()[size_t(i)], i);
        return table;
    }();
    return keys.value(key, -1);
}

// The value of one typed key; false when this text does not have the key.
bool numberValue(const DxfTextNumbers &n, int key, QVariant *value)
{
    switch (key) {
    case Rotation: *value = n.value(DxfTextNumbers::Rotation); return true;
    case SourceZ: *value = n.value(DxfTextNumbers::SourceZ); return true;
    case DirectionX: case DirectionY: case DirectionZ:
        if (!(n.flags & DxfTextNumbers::HasDirection))
            return false;
        *value = n.rare()->direction[key - DirectionX];
        return true;
    case ExtrusionX: case ExtrusionY: case ExtrusionZ:
        if (!(n.flags & DxfTextNumbers::HasExtrusion))
            return false;
        *value = n.rare()->extrusion[key - ExtrusionX];
        return true;
    case WidthFactor: *value = n.value(DxfTextNumbers::WidthFactor); return true;
    case AlignX: *value = n.value(DxfTextNumbers::AlignX); return true;
    case AlignY: *value = n.value(DxfTextNumbers::AlignY); return true;
    case DefinedHeight: case ActualHeight: *value = n.value(DxfTextNumbers::Height43); return true;
    case ActualWidth: *value = n.value(DxfTextNumbers::ActualWidth); return true;
    case LineSpacingFactor: *value = n.value(DxfTextNumbers::LineSpacingFactor); return true;
    case OwnerHandle:
        if (!(n.flags & DxfTextNumbers::HasOwner))
            return false;
        *value = n.ownerHandle();
        return true;
    case InsertHandle:
        if (!(n.flags & DxfTextNumbers::HasInsertHandle))
            return false;
        *value = n.ownerHandle();
        return true;
    case SourceEntityHandle:
        if (!(n.flags & DxfTextNumbers::HasSourceEntity))
            return false;
        *value = n.rare()->sourceEntityHandle;
        return true;
    case BlockName:
        if (!(n.flags & DxfTextNumbers::HasBlockName))
            return false;
        *value = n.blockName();
        return true;
    default:
        return false;
    }
}

} // namespace

void TextProperties::releaseBlock(const DxfTextNumberBlock *block)
{
    if (!block->ref.deref())
        delete block;
}

// The typed keys never appear in m_map while m_numbers is set: writing one
// moves the typed part into the map first.

QVariant TextProperties::value(const QString &key, const QVariant &fallback) const
{
    if (m_numbers) {
        const int number = numberKeyOf(key);
        if (number >= 0) {
            QVariant value;
            return numberValue(*m_numbers, number, &value) ? value : fallback;
        }
    }
    return m_map.value(key, fallback);
}

bool TextProperties::contains(const QString &key) const
{
    if (m_numbers) {
        const int number = numberKeyOf(key);
        if (number >= 0) {
            QVariant value;
            return numberValue(*m_numbers, number, &value);
        }
    }
    return m_map.contains(key);
}

TextProperties::const_iterator TextProperties::constFind(const QString &key) const
{
    if (m_numbers) {
        const int number = numberKeyOf(key);
        if (number >= 0) {
            QVariant value;
            return numberValue(*m_numbers, number, &value) ? const_iterator(key, value) : const_iterator();
        }
    }
    const auto found = m_map.constFind(key);
    return found == m_map.constEnd() ? const_iterator() : const_iterator(found.key(), found.value());
}

QVariantMap TextProperties::toMap() const
{
    QVariantMap map = m_map;
    if (m_numbers) {
        for (int key = 0; key < NumberKeyCount; ++key) {
            QVariant value;
            if (numberValue(*m_numbers, key, &value))
                map.insert(numberKeyNames()[size_t(key)], value);
        }
    }
    return map;
}

QStringList TextProperties::keys() const
{
    return m_numbers ? toMap().keys() : m_map.keys();
}

qsizetype TextProperties::size() const
{
    qsizetype size = m_map.size();
    if (m_numbers) {
        for (int key = 0; key < NumberKeyCount; ++key) {
            QVariant value;
            size += numberValue(*m_numbers, key, &value) ? 1 : 0;
        }
    }
    return size;
}

QVariantMap &TextProperties::asMap()
{
    if (m_numbers) {
        m_map = toMap();
        release();
    }
    return m_map;
}

void TextProperties::insert(const QString &key, const QVariant &value)
{
    if (m_numbers && numberKeyOf(key) >= 0)
        asMap();
    m_map.insert(key, value);
}

qsizetype TextProperties::remove(const QString &key)
{
    if (m_numbers && numberKeyOf(key) >= 0)
        asMap();
    return m_map.remove(key);
}
