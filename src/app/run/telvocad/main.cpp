// The application: the commerce service, its key and every host come from the
// build settings. Of the command line only "--webengine-smoke-test" counts.

#include "product/BuildSettings.h"
#include "app/run/RunApplication.h"

int main(int argc, char **argv)
{
    ApplicationRunConfig config;
    for (int i = 0; i < argc; ++i)
        config.arguments.append(QString::fromLocal8Bit(argv[i]));
    config.settings = BuildSettings::defaults();
    config.commerceBaseUrl = config.settings.commerceBaseUrl.toString();
    config.appKey = config.settings.commerceAppKey;
    return runApplication(config);
}
