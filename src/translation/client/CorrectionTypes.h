#pragma once
#include "records/CorrectionTypes.h"
