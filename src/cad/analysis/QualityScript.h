#pragma once

// The script classes live with the chat clients, which check replies with
// them too; the text rules here keep their old include.
#include "translation/client/QualityScript.h"
