#pragma once

#include "core/status.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSet>

// What a run converts: the names in the folder open at folderFd that end in ".mpc" in any
// letter case, as bytes, in the order the directory lists them.
Result<QList<QByteArray>> listSources(int folderFd);

// The WAV name for a source name: the name less its last three bytes, then "wav".
QByteArray wavNameFor(const QByteArray &name);

// The part of a source name that its WAV name shares: the name less its last three bytes.
QByteArrayView stemOf(const QByteArray &name);

// The stems that more than one of names has (Song.mpc and Song.MPC both give Song.wav), as
// views into names.
QSet<QByteArrayView> sharedStems(const QList<QByteArray> &names);
