// Package ready: the lecture uploader, the journal downloader and the route groups "/ready"
// and "/storage".
#pragma once

#include "apps/ready/downloader.h"
#include "apps/ready/routes.h"
#include "apps/ready/uploader.h"
