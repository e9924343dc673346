// Nearby-text context of one entity.

#include "PlannerTests.h"

#include "cad/analysis/TranslationPlanner_p.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>

namespace {

// Checks which texts the planner offers as context for one entity, and in what order. The
// hand-made cases go through nearby() and spell out the expected list, while the large case builds
// a NearbyTextIndex and compares its answers with reference(), a plain scan that states the rules
// in full. reference() knows nothing of attribute tags and prompts, which the planner puts before
// the neighbours, so the entities of the large case must carry neither.
const QVariantMap kModel{{QStringLiteral("dxfSection"), QStringLiteral("ENTITIES")}};

// Works on a by-value copy, so the shared kModel map stays without a sequence index.
QVariantMap withSequence(QVariantMap properties, int sequence)
{
    properties.insert(QStringLiteral("sequenceIndex"), sequence);
    return properties;
}

QStringList nearby(const TextEntity &entity, const QList<TextEntity> &entities, bool sameLayerOnly = false)
{
    // The search runs with neither a protection unit nor a dictionary, so these cases depend on
    // the entities alone.
    const TranslationPlanner planner(nullptr, nullptr);
    return planner.nearbyTexts(entity, entities, sameLayerOnly);
}

// The operation as written down, by brute force: every candidate, one
// stable sort.
QStringList reference(const TextEntity &e, const QList<TextEntity> &all, bool sameLayerOnly)
{
    // The distance here already includes the layer penalty, and the gap is the difference of the
    // sequence indexes. Both are fixed before sorting, so the comparison needs no entity.
    struct Triple { double distance; int gap; QString text; };
    const auto prop = [](const TextEntity &t, const char *key) { return t.properties.value(QLatin1String(key)).toString(); };
    // -1 stands for "no index", because 0 is a valid position and a missing property would also
    // read as 0 through toInt().
    const int s = e.properties.contains(QStringLiteral("sequenceIndex")) ? e.properties.value(QStringLiteral("sequenceIndex")).toInt() : -1;
    QList<Triple> triples;
    for (const TextEntity &c : all) {
        // Identity goes by id, so a second entity with the same id drops out together with the
        // entity itself.
        if (c.id == e.id || c.text.trimmed().isEmpty())
            continue;
        // An insert handle on the entity decides alone. Without one, section and block must both
        // match, and a missing property reads as an empty string, so missing matches missing. The
        // candidate's own handle plays no part in that second case.
        if (!prop(e, "insertHandle").isEmpty() ? prop(c, "insertHandle") != prop(e, "insertHandle")
                                               : (prop(c, "dxfSection") != prop(e, "dxfSection") || prop(c, "blockName") != prop(e, "blockName")))
            continue;
        const bool differ = c.layer.compare(e.layer, Qt::CaseInsensitive) != 0;
        // An unnamed layer on either side passes this filter, yet it still counts as different
        // below and takes the penalty.
        if (sameLayerOnly && !c.layer.isEmpty() && !e.layer.isEmpty() && differ)
            continue;
        const int cs = c.properties.contains(QStringLiteral("sequenceIndex")) ? c.properties.value(QStringLiteral("sequenceIndex")).toInt() : -1;
        // The penalty puts other layers behind the same layer up to a distance of 100000: a text 5
        // away on another layer scores 100005 and comes after one 90000 away on the same layer.
        const double d = std::sqrt((c.x - e.x) * (c.x - e.x) + (c.y - e.y) * (c.y - e.y)) + (differ ? 100000.0 : 0.0);
        // NaN compares false with everything and would leave the sort without a valid order, so it
        // becomes infinity. If either index is unknown, the gap is 1000000, which puts the text
        // behind known gaps at the same distance.
        triples.append({std::isnan(d) ? qInf() : d,
                        s >= 0 && cs >= 0 ? std::abs(s - cs) : 1000000, c.text});
    }
    std::stable_sort(triples.begin(), triples.end(), [](const Triple &a, const Triple &b) {
        // The added 1 makes the relative comparison usable near zero. Distances 3 and
        // 3.0000000000001 count as equal and the gap decides; when the gaps are equal too, the
        // stable sort keeps the list order.
        return qFuzzyCompare(1 + a.distance, 1 + b.distance) ? a.gap < b.gap : a.distance < b.distance;
    });
    QStringList out;
    const QString own = TranslationPlanner::normalizedKey(e.text);
    for (const Triple &t : triples) {
        // Repeats of the entity's own text are dropped here, before they can use up one of the
        // four places.
        if (TranslationPlanner::normalizedKey(t.text) == own)
            continue;
        out.append(t.text);
        if (out.size() > 3)
            break;
    }
    return out;
}

} // namespace

class NearbyTextsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The entity is in its own candidate list in these cases and must not turn up as its own
    // neighbour.
    void aloneGivesItsAttributesOnly()
    {
        const TextEntity plain = textEntity(QStringLiteral("1"), QStringLiteral("PUMP"), 0, 0, QStringLiteral("0"), kModel);
        QCOMPARE(nearby(plain, {plain}), QStringList());

        QVariantMap attribute = kModel;
        attribute.insert(QStringLiteral("attributeTag"), QStringLiteral("ROOM_NAME"));
        attribute.insert(QStringLiteral("attributePrompt"), QStringLiteral(" Room name "));
        const TextEntity tagged = textEntity(QStringLiteral("2"), QStringLiteral("LOBBY"), 0, 0, QStringLiteral("0"), attribute);
        // Tag and prompt come in this order, and the prompt keeps its outer blanks.
        QCOMPARE(nearby(tagged, {tagged}), (QStringList{QStringLiteral("ROOM_NAME"), QStringLiteral(" Room name ")}));

        // A tag that is the text itself says nothing.
        attribute.insert(QStringLiteral("attributeTag"), QStringLiteral("lobby"));
        const TextEntity same = textEntity(QStringLiteral("3"), QStringLiteral("LOBBY"), 0, 0, QStringLiteral("0"), attribute);
        // "lobby" and "LOBBY" have the same normalised key, so the tag goes and the prompt stays.
        QCOMPARE(nearby(same, {same}), (QStringList{QStringLiteral(" Room name ")}));
    }

    void scopes()
    {
        // No insert, section or block: only neighbours without section and block.
        const TextEntity bare = textEntity(QStringLiteral("1"), QStringLiteral("A"), 0, 0);
        // The insert handle of this neighbour does not exclude it, because the entity asking has
        // none and only section and block are compared.
        const TextEntity bareNeighbour = textEntity(QStringLiteral("2"), QStringLiteral("bare"), 1, 0, QStringLiteral("0"),
                                                    {{QStringLiteral("insertHandle"), QStringLiteral("9F")}});
        const TextEntity modelNeighbour = textEntity(QStringLiteral("3"), QStringLiteral("model"), 1, 0, QStringLiteral("0"), kModel);
        QCOMPARE(nearby(bare, {bare, bareNeighbour, modelNeighbour}), QStringList{QStringLiteral("bare")});

        // An attribute of an insert: only texts of the same insert, whatever their section.
        const QVariantMap insert{{QStringLiteral("insertHandle"), QStringLiteral("9F")},
                                 {QStringLiteral("dxfSection"), QStringLiteral("ENTITIES")}};
        const TextEntity attribute = textEntity(QStringLiteral("4"), QStringLiteral("B"), 0, 0, QStringLiteral("0"), insert);
        const TextEntity sameInsert = textEntity(QStringLiteral("5"), QStringLiteral("same insert"), 50, 0,
                                                 QStringLiteral("0"),
                                                 {{QStringLiteral("insertHandle"), QStringLiteral("9F")},
                                                  {QStringLiteral("dxfSection"), QStringLiteral("BLOCKS")}});
        const TextEntity otherInsert = textEntity(QStringLiteral("6"), QStringLiteral("other insert"), 1, 0,
                                                  QStringLiteral("0"),
                                                  {{QStringLiteral("insertHandle"), QStringLiteral("A0")},
                                                   {QStringLiteral("dxfSection"), QStringLiteral("ENTITIES")}});
        // The text 50 away wins over the one 1 away, since the handle 9F must match. The model
        // neighbour has no handle and fails the same test.
        QCOMPARE(nearby(attribute, {attribute, sameInsert, otherInsert, modelNeighbour}),
                 QStringList{QStringLiteral("same insert")});
    }

    void layers()
    {
        const TextEntity self = textEntity(QStringLiteral("1"), QStringLiteral("A"), 0, 0, QStringLiteral("Notes"), kModel);
        const TextEntity otherClose = textEntity(QStringLiteral("2"), QStringLiteral("other layer"), 5, 0, QStringLiteral("Dims"), kModel);
        const TextEntity sameFar = textEntity(QStringLiteral("3"), QStringLiteral("same layer far"), 90000, 0, QStringLiteral("NOTES"), kModel);
        const TextEntity unnamed = textEntity(QStringLiteral("4"), QStringLiteral("unnamed layer"), 1, 0, QString(), kModel);
        const QList<TextEntity> all{self, otherClose, sameFar, unnamed};
        // "Notes" and "NOTES" are one layer, so the scores are 90000 for the far text, 100001 for
        // the unnamed layer and 100005 for the other layer.
        QCOMPARE(nearby(self, all),
                 (QStringList{QStringLiteral("same layer far"), QStringLiteral("unnamed layer"), QStringLiteral("other layer")}));
        // The strict filter removes Dims but lets the unnamed layer through.
        QCOMPARE(nearby(self, all, true), (QStringList{QStringLiteral("same layer far"), QStringLiteral("unnamed layer")}));
    }

    void equalDistancesGoBySequence()
    {
        const TextEntity self = textEntity(QStringLiteral("1"), QStringLiteral("A"), 0, 0, QStringLiteral("0"), withSequence(kModel, 10));
        const TextEntity far = textEntity(QStringLiteral("2"), QStringLiteral("gap 8"), 3.0, 0, QStringLiteral("0"), withSequence(kModel, 2));
        // The tiny excess over 3 lies within the tolerance, so this text ties with the two at
        // distance 3 and its gap of 1 puts it first among them.
        const TextEntity near = textEntity(QStringLiteral("3"), QStringLiteral("gap 1"), 0, 3.0000000000001, QStringLiteral("0"),
                                           withSequence(kModel, 11));
        const TextEntity unknown = textEntity(QStringLiteral("4"), QStringLiteral("no sequence"), -3.0, 0, QStringLiteral("0"), kModel);
        // At about 1.41 this one wins by distance, although its gap of 490 is larger than the
        // other known ones.
        const TextEntity closer = textEntity(QStringLiteral("5"), QStringLiteral("closer"), 1, 1, QStringLiteral("0"), withSequence(kModel, 500));
        QCOMPARE(nearby(self, {self, unknown, far, near, closer}),
                 (QStringList{QStringLiteral("closer"), QStringLiteral("gap 1"), QStringLiteral("gap 8"),
                              QStringLiteral("no sequence")}));
    }

    void duplicatesBlanksAndLimits()
    {
        QVariantMap attribute = kModel;
        attribute.insert(QStringLiteral("attributeTag"), QStringLiteral("TAG"));
        attribute.insert(QStringLiteral("attributePrompt"), QStringLiteral("Prompt"));
        // The double blank matters: "PUMP ROOM" below has the same normalised key and must be left
        // out as the entity's own text.
        const TextEntity self = textEntity(QStringLiteral("1"), QStringLiteral("Pump  Room"), 0, 0, QStringLiteral("0"), attribute);
        QList<TextEntity> all{self,
                              textEntity(QStringLiteral("1"), QStringLiteral("same id"), 0, 0, QStringLiteral("0"), kModel),
                              textEntity(QStringLiteral("2"), QStringLiteral("   "), 0, 0, QStringLiteral("0"), kModel),
                              textEntity(QStringLiteral("3"), QStringLiteral("PUMP ROOM"), 0.5, 0, QStringLiteral("0"), kModel)};
        for (int i = 0; i < 6; ++i)
            all.append(textEntity(QStringLiteral("n%1").arg(i), QStringLiteral("near"), 1 + i, 0, QStringLiteral("0"), kModel));
        // Neighbours with equal texts are not merged; with tag and prompt only two fit.
        QCOMPARE(nearby(self, all), (QStringList{QStringLiteral("TAG"), QStringLiteral("Prompt"), QStringLiteral("near"),
                                                 QStringLiteral("near")}));
        // Same id and text but no tag or prompt, so all four places go to neighbours.
        TextEntity untagged = self;
        untagged.properties = kModel;
        QCOMPARE(nearby(untagged, all).size(), 4);
    }

    // A large drawing is searched through a grid; it must find exactly what
    // a scan of every text finds, ties and far-away layers included.
    void gridSearchMatchesTheScan()
    {
        // A fixed seed gives the same drawing on every run, so a failure can be repeated.
        QRandomGenerator random(7);
        QList<TextEntity> all;
        for (int i = 0; i < 3000; ++i) {
            QVariantMap properties = kModel;
            // (every 97th text stands far off, see x below)
            if (random.bounded(10) != 0)
                properties.insert(QStringLiteral("sequenceIndex"), i);
            // This hits six texts, from 7 to 2507, which form three pairs: 7 and 1507 share I1,
            // for example. Each of them can find one neighbour at most.
            if (i % 500 == 7)
                properties.insert(QStringLiteral("insertHandle"), QStringLiteral("I%1").arg(i % 3));
            // Coarse coordinates: many equal distances.
            const double x = i % 97 == 0 ? 1e7 : random.bounded(400) * 2.5;
            const double y = random.bounded(300) * 2.5;
            // With 900 possible texts for 3000 entities, many share their text with others and
            // exercise the own-text rule. "A" and "a" are one layer, and the empty name is the
            // unnamed one.
            all.append(textEntity(QString::number(i), QStringLiteral("T%1").arg(random.bounded(900)), x, y,
                                  QStringList{QStringLiteral("A"), QStringLiteral("a"), QStringLiteral("B"), QString()}
                                      .at(random.bounded(4)),
                                  properties));
        }
        all.append(textEntity(QStringLiteral("nan"), QStringLiteral("nowhere"), qQNaN(), 0, QStringLiteral("A"), kModel));
        // Squaring these coordinates overflows to infinity, so this text ties with the NaN one at
        // infinite distance.
        all.append(textEntity(QStringLiteral("huge"), QStringLiteral("far out"), 1e300, -1e300, QStringLiteral("B"), kModel));
        // Texts alone on their layer: their neighbours all come from other layers.
        for (int i = 0; i < 3; ++i)
            all.append(textEntity(QStringLiteral("lonely%1").arg(i), QStringLiteral("L%1").arg(i), 300.0 * i, 100,
                                  QStringLiteral("LONELY"), kModel));
        const NearbyTextIndex index(all);
        for (int n = 0; n < 110; ++n) {
            // The first five rounds take the last five entities, which are the three lonely texts,
            // the far-out one and the NaN one. Random picks alone could miss them.
            const qsizetype i = n < 5 ? all.size() - 1 - n : random.bounded(int(all.size()));
            for (const bool sameLayer : {false, true})
                QVERIFY2(index.nearbyTexts(i, sameLayer) == reference(all.at(i), all, sameLayer),
                         qPrintable(all.at(i).id + QLatin1Char(' ') + index.nearbyTexts(i, sameLayer).join(QLatin1Char(',')) + QStringLiteral(" vs ") + reference(all.at(i), all, sameLayer).join(QLatin1Char(','))));
        }
        // This entity is not in the indexed list and lies outside the area of the ordinary texts,
        // so it goes in as an entity instead of a position.
        const TextEntity outside = textEntity(QStringLiteral("x"), QStringLiteral("outside"), -5000, 99999, QStringLiteral("B"), kModel);
        QCOMPARE(index.nearbyTexts(outside, false), reference(outside, all, false));
    }
};

// The test class is defined in this source file alone, so a runner gets it through this function
// as a plain QObject that it then owns.
std::unique_ptr<QObject> makeNearbyTextsTest()
{
    return std::make_unique<NearbyTextsTest>();
}

#include "tst_NearbyTexts.moc"
