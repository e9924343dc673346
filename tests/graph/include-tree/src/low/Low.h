#pragma once

// A header below that reaches up: what the check must see.
#include "high/High.h"
#include "low/Missing.h"
