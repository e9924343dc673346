/*
 * Reads and edits a text's properties over up to three stores: the map shared by similar texts,
 * the text's own small map, and typed numbers in a reference-counted block. A lookup tries the own
 * keys first, then the typed keys, then the shared map, and changes none of them. Writing or
 * removing a typed key goes through asMap(), which folds everything into one map and gives up the
 * block reference, so the typed branches no longer apply. Each key sits in just one store; size()
 * and the lookups depend on that.
 */
#include "records/TextProperties.h"

#include <QHash>

#include <array>

namespace {

// The order is shared with numberKeyNames(), which is indexed by these values. The X, Y, Z keys of
// a direction and of an extrusion must stay consecutive, because numberValue() subtracts the X key
// to get the array index.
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

// Returns the key's position in NumberKey, or -1 for a key that has no typed form. The table is
// built once, on the first call, and C++ makes that initialisation thread-safe.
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
    // Plain numbers have no presence flag: one that was not stored reads as 0.0 and the key still
    // counts as present.
    case Rotation: *value = n.value(DxfTextNumbers::Rotation); return true;
    case SourceZ: *value = n.value(DxfTextNumbers::SourceZ); return true;
    // DirectionZ is 4 and DirectionX is 2, so the Z key reads direction[2]. The flag must go with
    // a nonzero rareIndex, as rare() returns null without one.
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
    // Both heights come from one stored number, so they are equal for as long as the text stays
    // typed.
    case DefinedHeight: case ActualHeight: *value = n.value(DxfTextNumbers::Height43); return true;
    case ActualWidth: *value = n.value(DxfTextNumbers::ActualWidth); return true;
    case LineSpacingFactor: *value = n.value(DxfTextNumbers::LineSpacingFactor); return true;
    case OwnerHandle:
        if (!(n.flags & DxfTextNumbers::HasOwner))
            return false;
        *value = n.ownerHandle();
        return true;
    // Reads the same name slot as the owner handle; only the flag decides whether this key exists.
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
    // deref() returns false when the last reference has gone, and that caller deletes the block.
    if (!block->ref.deref())
        delete block;
}

// The typed keys never appear in m_map while m_numbers is set: writing one
// moves the typed part into the map first.

QVariant TextProperties::value(const QString &key, const QVariant &fallback) const
{
    if (!m_own.isEmpty()) {
        const auto own = m_own.constFind(key);
        if (own != m_own.constEnd())
            return *own;
    }
    if (m_numbers) {
        const int number = numberKeyOf(key);
        // A typed key that this text lacks ends the search here with the fallback; the shared map
        // cannot hold it while the numbers are set.
        if (number >= 0) {
            QVariant value;
            return numberValue(*m_numbers, number, &value) ? value : fallback;
        }
    }
    return m_map.value(key, fallback);
}

bool TextProperties::contains(const QString &key) const
{
    if (m_own.contains(key))
        return true;
    if (m_numbers) {
        const int number = numberKeyOf(key);
        if (number >= 0) {
            QVariant value;
            return numberValue(*m_numbers, number, &value);
        }
    }
    return m_map.contains(key);
}

// The result holds copies of key and value, so later edits do not invalidate it. A miss gives a
// default iterator, which compares equal to constEnd().
TextProperties::const_iterator TextProperties::constFind(const QString &key) const
{
    if (!m_own.isEmpty()) {
        const auto own = m_own.constFind(key);
        if (own != m_own.constEnd())
            return const_iterator(own.key(), own.value());
    }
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
    for (auto it = m_own.constBegin(); it != m_own.constEnd(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// The merged map is built only when there is something to merge. Either way the keys come out in
// QMap's sorted order.
QStringList TextProperties::keys() const
{
    return m_numbers || !m_own.isEmpty() ? toMap().keys() : m_map.keys();
}

qsizetype TextProperties::size() const
{
    // Adding the sizes is right only because the stores have no key in common. With 5 shared keys,
    // 1 own key and no flags set, the 9 flagless typed keys make 15; a direction would add 3.
    qsizetype size = m_map.size() + m_own.size();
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
    // toMap() reads all three stores, so it must run before the own map is cleared and the block
    // released. With nothing to fold, the shared map is returned as it is.
    if (m_numbers || !m_own.isEmpty()) {
        m_map = toMap();
        m_own.clear();
        release();
    }
    return m_map;
}

void TextProperties::insert(const QString &key, const QVariant &value)
{
    // This holds even for a typed key the text lacks: lookups of such names stop at the typed part
    // and would not see a map entry.
    if (m_numbers && numberKeyOf(key) >= 0) {
        asMap().insert(key, value);
        return;
    }
    // A key the shared map holds is changed there (a copy of it); any other
    // goes to the text's own keys, and the shared map stays shared.
    if (m_map.contains(key))
        m_map.insert(key, value);
    else
        m_own.insert(key, value);
}

qsizetype TextProperties::remove(const QString &key)
{
    // A single number cannot be taken out of the shared block, so the typed part becomes map
    // entries first.
    if (m_numbers && numberKeyOf(key) >= 0)
        asMap();
    qsizetype removed = m_map.remove(key);
    if (m_own.contains(key))
        removed += m_own.remove(key);
    return removed;
}

void TextProperties::setSharedPart(const QVariantMap &map)
{
    // Own keys that the new map also holds are dropped, which keeps the two maps disjoint. The
    // typed numbers stay as they are.
    m_map = map;
    if (!m_own.isEmpty()) {
        for (auto it = map.constBegin(); it != map.constEnd() && !m_own.isEmpty(); ++it) {
            if (m_own.contains(it.key()))
                m_own.remove(it.key());
        }
    }
}
