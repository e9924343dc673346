#pragma once

// Plugs the DWG converter into the drawing parse entry (NativeDxfParser):
// DWG input, and normalisation of DXF input, go through DwgConverter and
// its snapshot cache; and into the writer router (CadWriterRouter), whose
// DWG output goes through DwgConverter::convertFromDxf. Call once at
// start-up, before drawings are parsed or written.
void installDwgConverterBranch();
