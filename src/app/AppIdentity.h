#pragma once
#include "product/AppIdentity.h"
