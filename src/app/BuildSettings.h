#pragma once
#include "product/BuildSettings.h"
