// Payment form sanitising against the bare scan it is built on: one global
// match of "<input\b[^>]*>" over the same text. Forms of 128, 256 and 512 KiB
// with 2,500, 5,000 and 10,000 inputs, 256 of them hidden fields kept (the
// most a form may carry), the rest visible inputs that are dropped; a few
// values carry character references so both value paths run.
// Target: at most 3x the scan at 512 KiB, and linear in size.
//
//   bench_payment_form [--rounds N]

#include "commerce/backend/PaymentFormSanitizer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

namespace {

QString makeForm(int inputs, qsizetype targetChars)
{
    QString form = QStringLiteral("<form id=\"alipaysubmit\" name=\"alipaysubmit\" "
                                  "action=\"https://openapi.alipay.com/gateway.do?charset=UTF-8\" method=\"POST\">\n");
    const qsizetype perInput = targetChars / inputs;
    for (int i = 0; i < inputs; ++i) {
        QString input;
        if (i % (inputs / 256) == 0 && i / (inputs / 256) < 256) {
            const QString value = i % 64 == 0 ? QStringLiteral("a&amp;b=%1&amp;c").arg(i) : QStringLiteral("v%1").arg(i);
            input = QStringLiteral("<input type=\"hidden\" name=\"field_%1\" value=\"%2\"").arg(i).arg(value);
        } else {
            input = QStringLiteral("<input type=\"text\" name=\"visible_%1\" value=\"x\"").arg(i);
        }
        input += QString(std::max<qsizetype>(0, perInput - input.size() - 2), QLatin1Char(' '));
        form += input + QStringLiteral(">\n");
    }
    form += QStringLiteral("<input type=\"submit\" value=\"ok\"></form>");
    return form.left(524288);
}

double bestMs(int rounds, const std::function<void()> &work)
{
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, timer.nsecsElapsed() / 1e6);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 5;
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--rounds"));
    if (at > 0 && at + 1 < args.size())
        rounds = std::max(1, args.at(at + 1).toInt());

    static const QRegularExpression inputTag(QStringLiteral("<input\\b[^>]*>"),
                                             QRegularExpression::CaseInsensitiveOption
                                                 | QRegularExpression::DotMatchesEverythingOption);
    double sanitiseAt512 = 0;
    double scanAt512 = 0;
    double perKiB[3] = {};
    int row = 0;
    for (const auto &[inputs, kib] : {std::pair{2500, 128}, std::pair{5000, 256}, std::pair{10000, 512}}) {
        const QString form = makeForm(inputs, qsizetype(kib) * 1024 - 64);
        int kept = 0;
        const double sanitise = bestMs(rounds, [&] {
            const TelvoCommerce::SanitizedPaymentForm result = TelvoCommerce::sanitizePaymentForm(form);
            kept = int(result.html.count("type=\"hidden\""));
            if (!result.error.isEmpty())
                std::fprintf(stderr, "refused: %s\n", qPrintable(result.error));
        });
        int matched = 0;
        const double scan = bestMs(rounds, [&] {
            matched = 0;
            for (QRegularExpressionMatchIterator it = inputTag.globalMatch(form); it.hasNext(); it.next())
                ++matched;
        });
        std::printf("%4d KiB, %5d inputs (%d kept): sanitise %.2f ms, scan %.2f ms, ratio %.2f\n", kib, matched, kept,
                    sanitise, scan, sanitise / scan);
        perKiB[row++] = sanitise / kib;
        sanitiseAt512 = sanitise;
        scanAt512 = scan;
    }
    const double ratio = sanitiseAt512 / scanAt512;
    std::printf("512 KiB: sanitise/scan %.2f (target <= 3.00) %s\n", ratio, ratio <= 3.0 ? "ok" : "OVER");
    std::printf("ms per KiB at 128/256/512 KiB: %.4f %.4f %.4f (linear: roughly equal)\n", perKiB[0], perKiB[1],
                perKiB[2]);
    return 0;
}
