#pragma once
#include "records/TaskConfig.h"
