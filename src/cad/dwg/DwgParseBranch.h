#pragma once

// Plugs the DWG converter into the drawing parse entry (NativeDxfParser):
// DWG input, and normalisation of DXF input, go through DwgConverter and
// its snapshot cache. Call once at start-up, before drawings are parsed.
void installDwgConverterBranch();
