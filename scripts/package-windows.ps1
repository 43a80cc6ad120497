# Gathers the Windows build into a folder that runs on a machine without Qt
# or Visual Studio (the program, its Qt DLLs and plugins from windeployqt,
# the Visual C++ runtime, the licence) and zips it.
# Run from a Visual Studio developer shell with Qt's bin folder on PATH:
#   pwsh scripts/package-windows.ps1 [-Build build/windows] [-Out dist]
param(
  [string]$Build = "build/windows",
  [string]$Out = "dist"
)
$ErrorActionPreference = "Stop"
Set-Location (Split-Path -Parent $PSScriptRoot)

$exe = Join-Path $Build "src/morvane.exe"
if (-not (Test-Path $exe)) { throw "No ${exe} - build first (cmake --build --preset windows)" }

$dir = Join-Path $Out "Morvane"
if (Test-Path $dir) { Remove-Item -Recurse -Force $dir }
New-Item -ItemType Directory -Force $dir | Out-Null
Copy-Item $exe $dir
Copy-Item LICENSE.txt $dir

# Qt's DLLs and plugins (platform, styles, image formats) beside the program.
windeployqt --release --no-translations --no-system-d3d-compiler --no-opengl-sw (Join-Path $dir "morvane.exe")
if ($LASTEXITCODE -ne 0) { throw "windeployqt failed" }

# The Visual C++ runtime, so that no redistributable has to be installed.
if ($env:VCToolsRedistDir) {
  $crt = Get-ChildItem (Join-Path $env:VCToolsRedistDir "x64") -Directory -Filter "Microsoft.VC*.CRT" | Select-Object -First 1
  if ($crt) { Copy-Item (Join-Path $crt.FullName "*.dll") $dir }
} else {
  Write-Warning "VCToolsRedistDir is not set (not a developer shell): the zip needs the Visual C++ Redistributable"
}

$zip = Join-Path $Out "Morvane-windows-x64.zip"
if (Test-Path $zip) { Remove-Item -Force $zip }
Compress-Archive -Path $dir -DestinationPath $zip
Write-Host "Packed $zip"
