#pragma once
#include "records/GlossaryTypes.h"
