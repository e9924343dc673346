#pragma once
#include "records/TranslationTypes.h"
