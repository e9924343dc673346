#pragma once

#include "cad/dxf/CadWriterRouter.h"
#include "cad/dxf/NativeDxfParser.h"

// The DWG converter as the drawing parse entry takes it: DWG input, and
// normalisation of DXF input, go through DwgConverter and its snapshot cache.
DxfConverterBranch dwgConverterBranch();
// The DWG converter as the writer router takes it: DWG output goes through
// DwgConverter::convertFromDxf.
CadDwgOutputConverter dwgOutputConverter();

// Makes both the process defaults of NativeDxfParser and CadWriterRouter.
// Call once at start-up, before drawings are parsed or written.
void installDwgConverterBranch();
