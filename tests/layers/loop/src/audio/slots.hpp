#pragma once
#include "ioctrl/messages.hpp"
