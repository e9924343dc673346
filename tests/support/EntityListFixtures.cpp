/*
 * Reads small drawings from JSON into lists of texts and axis segments. load() parses the file and
 * hands its parts to textsFromJson() and segmentFromJson(), while readNumber() decides everywhere
 * what counts as a number. The first error stops the reading: the helper that finds it returns
 * false and describes it, and load() puts the path in front. Entries read before the error stay in
 * the output, so callers should use the result only after true.
 */
#include "EntityListFixtures.h"

#include "TestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace EntityListFixtures {

namespace {

// JSON has no NaN or infinity; fixtures spell them as strings.
bool readNumber(const QJsonValue &value, double *out)
{
    // Real JSON numbers take this path; only the three exact spellings below are accepted as
    // strings, so "12" or "nan" is refused.
    if (value.isDouble()) {
        *out = value.toDouble();
        return true;
    }
    // Any value that is not a string, a missing one included, gives an empty text here and so ends
    // in false, with *out unchanged.
    const QString text = value.toString();
    if (text == QLatin1String("NaN"))
        *out = std::numeric_limits<double>::quiet_NaN();
    else if (text == QLatin1String("Infinity"))
        *out = std::numeric_limits<double>::infinity();
    else if (text == QLatin1String("-Infinity"))
        *out = -std::numeric_limits<double>::infinity();
    else
        return false;
    return true;
}

// Goes through the members that are present, so an absent one keeps the TextEntity default.
bool textFromJson(const QJsonObject &object, TextEntity *entity, QString *error)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString &key = it.key();
        double number = 0.0;
        if (key == QLatin1String("id")) {
            entity->id = it->toString();
        } else if (key == QLatin1String("text")) {
            entity->text = it->toString();
        } else if (key == QLatin1String("layer")) {
            entity->layer = it->toString();
        } else if (key == QLatin1String("style")) {
            entity->style = it->toString();
        } else if (key == QLatin1String("skip")) {
            // Only a JSON true sets the flag; a number or a string such as "true" gives false.
            entity->skip = it->toBool();
        } else if (key == QLatin1String("x") || key == QLatin1String("y") || key == QLatin1String("width")
            || key == QLatin1String("height")) {
            // A known coordinate or size must be numeric, so a bad value fails the whole text
            // instead of turning into a property.
            if (!readNumber(it.value(), &number)) {
                *error = QStringLiteral("text %1: \"%2\" is not a number").arg(entity->id, key);
                return false;
            }
            (key == QLatin1String("x")              ? entity->x
                    : key == QLatin1String("y")     ? entity->y
                    : key == QLatin1String("width") ? entity->width
                                                    : entity->height)
                = number;
        } else if (it->isString() && readNumber(it.value(), &number)) {
            // A property spelled "NaN" or "Infinity" is stored as a double, so "rotation": "NaN"
            // reaches the code under test as a real NaN. An ordinary string such as "MTEXT" fails
            // readNumber() and is kept as text below.
            entity->properties.insert(key, number);
        } else {
            entity->properties.insert(key, it->toVariant());
        }
    }
    return true;
}

bool segmentFromJson(const QJsonObject &object, CadAxisSegment *segment, QString *error)
{
    // The two arrays run in parallel: the name at each index belongs to the pointer at the same
    // index.
    double *coordinates[] = { &segment->x1, &segment->y1, &segment->x2, &segment->y2 };
    const char *names[] = { "x1", "y1", "x2", "y2" };
    for (int i = 0; i < 4; ++i) {
        // All four ends are required, unlike the coordinates of a text, because a missing value
        // also fails readNumber().
        if (!readNumber(object.value(QLatin1String(names[i])), coordinates[i])) {
            *error
                = QStringLiteral("segment: \"%1\" is missing or not a number").arg(QLatin1String(names[i]));
            return false;
        }
    }
    // Without a "layer" the segment keeps its default layer, whereas a missing "dxfSection" is
    // stored as an empty string.
    if (object.contains(QLatin1String("layer")))
        segment->layer = object.value(QLatin1String("layer")).toString();
    segment->dxfSection = object.value(QLatin1String("dxfSection")).toString();
    return true;
}

} // namespace

QString fixturePath(const QString &name)
{
    return TestSupport::sourceDir() + QStringLiteral("/tests/data/cad-entities/") + name;
}

// Appends to *out without clearing it. If the third text is bad, the first two remain in the list.
// `error` must not be null here; load() sees to that for its own callers.
bool textsFromJson(
    const QJsonArray &array, const QJsonObject &defaults, QList<TextEntity> *out, QString *error)
{
    for (const QJsonValue &value : array) {
        if (!value.isObject()) {
            *error = QStringLiteral("a text is not a JSON object");
            return false;
        }
        // The text's own members are inserted last and win: defaults of height 2 and layer "A"
        // with a text of height 5 give height 5 on layer "A".
        QJsonObject merged = defaults;
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            merged.insert(it.key(), it.value());
        TextEntity entity;
        if (!textFromJson(merged, &entity, error))
            return false;
        out->append(entity);
    }
    return true;
}

bool load(const QString &path, EntityList *out, QString *error)
{
    // The helpers write to *error without a check, so a caller that passes null gets this local
    // string in its place.
    QString ignored;
    if (!error)
        error = &ignored;
    *out = {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1: %2 at offset %3")
                     .arg(path, parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    bool ok = true;
    // A bare list has neither defaults nor segments.
    if (document.isArray()) {
        ok = textsFromJson(document.array(), {}, &out->texts, error);
    } else {
        const QJsonObject root = document.object();
        ok = textsFromJson(root.value(QLatin1String("texts")).toArray(),
            root.value(QLatin1String("defaults")).toObject(), &out->texts, error);
        // Testing `ok` before each segment keeps the first error message: after a bad text or
        // segment nothing more is read. Missing "texts" or "segments" count as empty lists, not as
        // errors.
        for (const QJsonValue &value : root.value(QLatin1String("segments")).toArray()) {
            if (!ok)
                break;
            CadAxisSegment segment;
            ok = segmentFromJson(value.toObject(), &segment, error);
            out->segments.append(segment);
        }
    }
    // The helpers don't know the file, so the path is added here; the earlier returns already name
    // it.
    if (!ok)
        *error = path + QStringLiteral(": ") + *error;
    return ok;
}

} // namespace EntityListFixtures
