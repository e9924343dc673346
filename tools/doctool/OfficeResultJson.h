#pragma once

#include "records/DocumentTaskTypes.h"

#include <QJsonObject>

namespace DocTool {

// A document task result as the office subcommands print it (no "event" key).
QJsonObject documentTaskResultJson(const DocumentTaskResult &result);

} // namespace DocTool
