#include "syncengine/engine.h"
