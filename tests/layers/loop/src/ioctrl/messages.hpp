#pragma once
#include "audio/slots.hpp"
