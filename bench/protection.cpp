// Protection throughput: 100,000 drawing texts through the delivered rule set,
// one thread with protectOne, then protectBatch on the global thread pool.
//   bench_protection [RULES_FILE]

#include "translation/resources/RuleProtectionUnit.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>

#include <cstdio>

namespace {

// Short texts as they stand on drawings, in Chinese, English and Russian, stored as UTF-8. Entries
// containing %1 get a number in corpus(), so that they vary from round to round.
const char *const kTexts[] = {
    "技术要求", "1. 未注尺寸公差按GB/T 1804-m。", "3. 锐边倒钝，未注倒角C0.5。", "材料：Q235B",
    "比例 1:%1", "图号：ZVK-M-%1", "设计", "共 3 张 第 %1 张", "Ø%1 H7/g6", "%1±0.1", "R%1",
    "2-Ø%1 THRU", "4-M8 深%1", "M12x1.5-6H", "G1/2", "NPT 3/4\"", "45°", "Ra3.2", "其余 Ra6.3",
    "HRB400", "C30", "HRC45~50", "DN%1", "PN16", "±0.000", "EL+%1.500", "▽3.600", "标高 ±0.000",
    "ISO 2768-mK", "ГОСТ 2.307-68", "A-A", "1/A", "B%1", "SECTION A-A", "剖面A-A",
    "{\\fSimSun|b0;技术要求}", "说明：\\P1. 本图尺寸以毫米计。\\P2. 标高以米计。",
    "https://www.example.com/support", "GENERAL NOTES",
    "1. ALL DIMENSIONS ARE IN MILLIMETERS UNLESS OTHERWISE NOTED.",
    "4. SURFACE FINISH Ra 3.2 UNLESS OTHERWISE SPECIFIED.", "SCALE 1:%1", "REV %1 ISSUED FOR CONSTRUCTION",
    "DWG NO. A-%1", "FLOOR PLAN", "CHECK VALVE DN%1", "SUPPLY AIR DUCT %1x400", "EXHAUST FAN EF-%1",
    "YJV-0.6/1kV 4×95+1×50", "V-%1 SEPARATOR", "1. 混凝土强度等级C30，垫层C15。", "KL2(3) 300×%1",
    "%%1328@100/200(2)", "框架柱", "喷淋管 DN100", "风管 %1×320", "配电箱 AL%1", "①轴", "3层", "梁",
    "Примечания", "3. Сталь 40Х ГОСТ 4543-71.", "бетон класса В25", "Масштаб 1:%1", "кабель ВВГнг 3х2,5",
    "UNIT: mm", "X=1234.567 Y=890.123", "详见03J201", "长度L=%1", "PLAN @ EL+3.600",
    "NOTE 1: SEE DWG A-201.", "UNLESS OTHERWISE SPECIFIED",
};

// Walks through the table in order, again and again, until count inputs exist. Nothing is random,
// so runs with the same count measure the same texts.
QList<ProtectionInput> corpus(int count)
{
    QList<ProtectionInput> inputs;
    inputs.reserve(count);
    const int kinds = int(sizeof(kTexts) / sizeof(kTexts[0]));
    for (int i = 0; i < count; ++i) {
        QString text = QString::fromUtf8(kTexts[i % kinds]);
        // The numbers run from 1 to 997 and start over: i = 996 gives 997, i = 997 gives 1. As 997
        // is prime and larger than the table, an entry meets the same number again only after 997
        // rounds. The check keeps arg() away from texts without a marker.
        if (text.contains(QLatin1String("%1")))
            text = text.arg(i % 997 + 1);
        inputs.append(ProtectionInput{QString::number(i), text, QStringLiteral("zh-CN"), QStringLiteral("en")});
    }
    return inputs;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString rules = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                   : QCoreApplication::applicationDirPath()
                                         + QStringLiteral("/../Resources/rules/cad-protection.json");
    const RuleProtectionUnit unit(rules);
    // An empty fingerprint is the sign that the rules did not load; lastError() then says why, and
    // nothing is measured.
    if (unit.fingerprint().isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(unit.lastError()));
        return 1;
    }
    const int count = 100000;
    // Built before the timer starts, so creating the strings is in neither figure.
    const QList<ProtectionInput> inputs = corpus(count);

    QElapsedTimer timer;
    timer.start();
    qint64 translatable = 0;
    // The count of non-zero modes is printed below, which also gives the loop a result that is
    // used.
    for (const ProtectionInput &input : inputs)
        translatable += unit.protectOne(input).mode != 0;
    const double single = double(timer.nsecsElapsed()) / 1e9;

    // The pool's upper limit, by which the per-thread figure is divided, whether or not all
    // threads were busy.
    const int threads = QThreadPool::globalInstance()->maxThreadCount();
    timer.restart();
    const QList<ProtectionOutput> outputs = unit.protectBatch(inputs);
    const double batch = double(timer.nsecsElapsed()) / 1e9;

    std::printf("texts: %d (%lld need translation), threads: %d\n", count, static_cast<long long>(translatable),
                threads);
    std::printf("single thread: %.3f s, %.0f texts/s\n", single, count / single);
    // For example, 0.5 s for 100,000 texts is 200,000 texts/s, or 25,000 per thread with 8
    // threads. The number of outputs can be compared with the number of texts.
    std::printf("protectBatch:  %.3f s, %.0f texts/s (%.0f per thread), %lld outputs\n", batch, count / batch,
                count / batch / threads, static_cast<long long>(outputs.size()));
    return 0;
}
