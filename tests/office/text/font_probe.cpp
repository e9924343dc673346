// Prints what a fresh process sees of the installed fonts, as one JSON object:
// the font families, and the raw font Qt hands out for a family that is not
// installed. The font tests run it under their own fontconfig file.
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRawFont>

#include <cstdio>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString missing = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("Arial");
    const QRawFont raw = QRawFont::fromFont(QFont(missing));
    const QJsonObject out{{QStringLiteral("families"), QJsonArray::fromStringList(QFontDatabase::families())},
                          {QStringLiteral("rawValid"), raw.isValid()},
                          {QStringLiteral("rawFamily"), raw.familyName()}};
    const QByteArray line = QJsonDocument(out).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    return 0;
}
