// Tests of the .NET binding under mono: every export against the C library's values (bit
// for bit, from the reference file the C driver writes), the records' layouts against the C
// compiler's, the statuses, NULL safety, the declared exports against the library's list and the
// constants against the header's.
//
//   mono QuorvaneTests.exe REFERENCE_FILE EXPORTS_FILE HEADER
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using Quorvane;

static unsafe class Tests
{
    static int passed, failed;
    static Dictionary<string, double[]> refs = new Dictionary<string, double[]>();
    static Dictionary<string, long[]> layouts = new Dictionary<string, long[]>();

    static void Expect(string name, bool ok)
    {
        if (ok) { ++passed; return; }
        ++failed;
        Console.WriteLine("FAILED: " + name);
    }

    // A failing call: its exception's type and status, and one line that names the export.
    static void ExpectFailure(string name, string export, int status, Action f)
    {
        try { f(); Expect(name + " (no exception)", false); }
        catch (QuorvaneException e)
        {
            Expect(name + ": wanted status " + status + ", got " + e.Status + " (" + e.Message + ")",
                   e.Status == status);
            ExpectLine(name, export, e.Message, status == Native.OK ? "no " : "(QUORVANE_ERROR_");
        }
        catch (ArgumentException e)
        {
            Expect(name + ": wanted status " + status + ", got an argument fault (" + e.Message + ")",
                   status == BadArgument);
            ExpectLine(name, export, e.Message, " must ");
        }
    }

    // Not a status of the library: a fault the binding finds in its arguments.
    const int BadArgument = int.MinValue;

    static void ExpectLine(string name, string export, string message, string names)
    {
        Expect(name + ": \"" + message + "\" is not one line naming " + export + " and the fault",
               message.StartsWith(export + ": ") && !message.Contains("\n") && message.Contains(names));
    }

    // Bit for bit: NaN equals NaN, the sign of zero kept.
    static bool Same(double[] want, Array got)
    {
        if (got.Length != want.Length) return false;
        int k = 0;
        foreach (double g in got)
            if (BitConverter.DoubleToInt64Bits(g) != BitConverter.DoubleToInt64Bits(want[k++])) return false;
        return true;
    }

    static void Read(string path)
    {
        foreach (var line in File.ReadAllLines(path))
        {
            var parts = line.Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries);
            if (parts.Length == 0) continue;
            if (parts[0] == "layout")
            {
                layouts[parts[1]] = parts.Skip(2).Select(long.Parse).ToArray();
                continue;
            }
            refs[parts[0]] = parts.Skip(1)
                .Select(h => BitConverter.Int64BitsToDouble(Convert.ToInt64(h, 16))).ToArray();
        }
    }

    static EcefPoint Ecef(string k) { var v = refs[k]; return new EcefPoint(v[0], v[1], v[2]); }
    static SatState State(string k) { var v = refs[k]; return new SatState(v[0], v[1], v[2], v[3], v[4], v[5]); }
    static GeoPoint Geo(string k) { var v = refs[k]; return new GeoPoint(v[0], v[1], v[2]); }

    static void Layout<T>(params string[] fields)
    {
        var want = layouts[typeof(T).Name];
        var got = new List<long> { Marshal.SizeOf(typeof(T)) };
        foreach (var f in fields) got.Add(Marshal.OffsetOf(typeof(T), f).ToInt64());
        Expect("layout " + typeof(T).Name + ": C " + string.Join(" ", want) + ", .NET " + string.Join(" ", got),
               want.SequenceEqual(got));
    }

    static Constellation FromReference()
    {
        var c = new Constellation
        {
            Sensors = new ConstellationSensor[3],
            Measurements = new ConstellationMeasurement[3],
        };
        for (int k = 0; k < 3; ++k)
        {
            var s = refs["in.sensor" + k];
            c.Sensors[k] = new ConstellationSensor
            {
                Kind = (int)s[0], X = s[1], Y = s[2], Z = s[3], Vx = s[4], Vy = s[5], Vz = s[6],
                SigmaPos = s[7], SigmaVel = s[8], Lon = s[9], Lat = s[10], Height = s[11],
            };
            var m = refs["in.measurement" + k];
            c.Measurements[k] = new ConstellationMeasurement
            {
                Kind = (int)m[0], SensorA = (int)m[1], SensorB = (int)m[2], Reference = (int)m[3],
                Sigma = m[4], Carrier = m[5],
            };
        }
        var r = refs["in.constellation_reference"];
        c.References = new[] { new ConstellationReference { Lon = r[0], Lat = r[1], Height = r[2], Carrier = r[3] } };
        var d = refs["in.constellation"];
        c.Noise = (int)d[0];
        c.Height = d[1];
        c.SigmaHeight = d[2];
        return c;
    }

    static double[] Grid(GdopMap m) { return m.Values.Cast<double>().ToArray(); }

    // NULL safety of the raw declarations: NULL with zero counts, or the NULL status.
    static void NullSafety(EcefPoint sat1, EcefPoint sat2, SatState m1, SatState m2, SatState m3,
                           GeoPoint station, GeoPoint reference, GeoPoint target, GridRegion region,
                           double[] n)
    {
        double step = n[0], sigmaTime = n[1], sigmaFreq = n[2], sigmaPos = n[3], sigmaVel = n[4];
        double carrier = n[5], refCarrier = n[6], probability = n[7];
        int* dims = stackalloc int[2];
        dims[0] = dims[1] = 7;
        using (var b = Native.GDOP_Matrix_2X1D(null, &sat2, &station, &reference, &region, step,
                                               sigmaTime, sigmaPos, dims))
            Expect("NULL record gives NULL and zero dims", b.IsInvalid && dims[0] == 0 && dims[1] == 0);
        int count = 5;
        using (var b = Native.Error_Ellipse_Constellation(null, &target, probability, &count))
            Expect("NULL description gives NULL and zero count", b.IsInvalid && count == 0);
        using (var b = Native.Error_Ellipse_2DFO(&m1, &m2, &m3, &target, sigmaFreq, sigmaPos, sigmaVel,
                                                 carrier, probability, null))
            Expect("NULL count gives NULL", b.IsInvalid);
        Expect("NULL covariance status", Native.Covariance_Points_2DFO(&m1, &m2, &m3, sigmaFreq, sigmaPos,
               sigmaVel, carrier, null, 3, null) == Native.ERROR_NULL_POINTER);
        Expect("negative count status", Native.Covariance_Points_DTFO(&m1, &m2, &reference, sigmaTime,
               sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, null, -1, null) == Native.ERROR_NEGATIVE_COUNT);
        Expect("NULL ellipse output status", Native.Ellipse_Parameters(null, &target, probability, null)
               == Native.ERROR_NULL_POINTER);
        Expect("NULL version status", Native.Library_Version(null, null, null) == Native.ERROR_NULL_POINTER);
        Expect("NULL elevation status", Native.Elevation_Points(null, 2, null, 3, 0.0, null) == Native.ERROR_NULL_POINTER);
        Expect("NULL visibility status", Native.Visibility_Points(null, -1, null, 3, 0.0, 0.0, null) == Native.ERROR_NEGATIVE_COUNT);
        Expect("NULL check status", Native.Check_Constellation(null) == Native.ERROR_NULL_POINTER);
        Expect("NULL budget status", Native.Budget_Points_Constellation(null, null, 0, 0, 0, null) == Native.ERROR_NULL_POINTER);
        Expect("NULL map status", Native.GDOP_Matrix_Constellation(null, &region, step, null).IsInvalid);
        Expect("NULL DTFO map", Native.GDOP_Matrix_DTFO(&m1, null, &reference, &region, step, sigmaTime,
               sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, dims).IsInvalid && dims[0] == 0);
        Expect("NULL 2DFO map", Native.GDOP_Matrix_2DFO(&m1, &m2, null, &region, step, sigmaFreq, sigmaPos,
               sigmaVel, carrier, dims).IsInvalid);
        Expect("NULL 2X1D contour", Native.Error_Ellipse_2X1D(&sat1, &sat2, &station, null, &target,
               sigmaTime, sigmaPos, probability, &count).IsInvalid && count == 0);
        Expect("NULL DTFO contour", Native.Error_Ellipse_DTFO(&m1, &m2, &reference, null, sigmaTime,
               sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, probability, &count).IsInvalid);
        Expect("NULL 2X1D covariance", Native.Covariance_Points_2X1D(null, &sat2, &station, &reference,
               sigmaTime, sigmaPos, null, 0, null) == Native.ERROR_NULL_POINTER);
        SolveResult r0;
        Expect("NULL solve status", Native.Solve_Constellation(null, null, null, &target, 5, 1e-6, &r0)
               == Native.ERROR_NULL_POINTER);
        Expect("NULL trials status", Native.Monte_Carlo_Constellation(null, null, null, 0, null, null)
               == Native.ERROR_NULL_POINTER);
        Expect("NULL constellation covariance", Native.Covariance_Points_Constellation(null, null, 0, null)
               == Native.ERROR_NULL_POINTER);
    }

    static int Main(string[] args)
    {
        Read(args[0]);
        var n = refs["in.numbers"];
        double step = n[0], sigmaTime = n[1], sigmaFreq = n[2], sigmaPos = n[3], sigmaVel = n[4];
        double carrier = n[5], refCarrier = n[6], probability = n[7], mask = n[8], height = n[9];
        EcefPoint sat1 = Ecef("in.sat1"), sat2 = Ecef("in.sat2");
        SatState m1 = State("in.mov1"), m2 = State("in.mov2"), m3 = State("in.mov3");
        GeoPoint station = Geo("in.station"), reference = Geo("in.reference"), target = Geo("in.target");
        var rg = refs["in.region"];
        var region = new GridRegion(rg[0], rg[1], rg[2], rg[3]);
        var ll = refs["in.lonlat"];
        var lonLat = new double[ll.Length / 2, 2];
        Buffer.BlockCopy(ll, 0, lonLat, 0, ll.Length * sizeof(double));

        // Records laid out as the C compiler lays them out.
        Layout<GeoPoint>("Lon", "Lat", "Height");
        Layout<EcefPoint>("X", "Y", "Z");
        Layout<SatState>("X", "Y", "Z", "Vx", "Vy", "Vz");
        Layout<GridRegion>("LatMin", "LatMax", "LonMin", "LonMax");
        Layout<EllipseParameters>("EastVariance", "NorthVariance", "EastNorthCovariance", "SigmaMajor",
                                  "SigmaMinor", "Phi", "Kappa", "AzimuthDeg", "Cep50", "R95");
        Layout<ConstellationSensor>("Kind", "Reserved", "X", "Y", "Z", "Vx", "Vy", "Vz", "SigmaPos",
                                    "SigmaVel", "Lon", "Lat", "Height");
        Layout<ConstellationMeasurement>("Kind", "SensorA", "SensorB", "Reference", "Sigma", "Carrier");
        Layout<ConstellationReference>("Lon", "Lat", "Height", "Carrier");
        Layout<ConstellationPart>("Kind", "Size", "Next");
        Layout<ConstellationSight>("Part", "ElevationMaskDeg", "Ground", "Reserved");
        Layout<ConstellationSatelliteCovariance>("Part", "Covariances", "Given");
        Layout<ConstellationWithParts>("Description", "Parts");
        Layout<SignalSigmas>("SigmaTime", "SigmaFreq", "EffectiveSnrDb", "OutputSnrDb",
                             "AboveThreshold", "Reserved");
        Layout<SolveResult>("Lon", "Lat", "Height", "X", "Y", "Z", "Cost", "Status", "Iterations");
        Layout<TrialOptions>("Size", "Trials", "Seed", "FirstIndex", "Start", "MaxIterations",
                             "PriorSigma", "StartLon", "StartLat", "AmbiguitySigmas", "Tolerance");
        Layout<TrialSummary>("EastVariance", "NorthVariance", "EastNorthCovariance", "UpVariance",
                             "BiasEast", "BiasNorth", "BiasUp", "Cep50", "Ratio", "BoundEastVariance",
                             "BoundNorthVariance", "BoundEastNorthCovariance", "FailedFraction",
                             "AmbiguousFraction", "MeanIterations", "Trials", "Kept");
        Layout<ConstellationDescription>("Size", "Version", "SensorCount", "MeasurementCount",
                                         "ReferenceCount", "Noise", "Sensors", "Measurements",
                                         "References", "Height", "SigmaHeight");
        Layout<ConstellationSignalTerms>("Bandwidth", "IntegrationTime", "RmsBandwidthFactor",
                                         "RmsDurationFactor", "ThresholdDb");
        Layout<ConstellationLink>("GOverT", "FixedLoss", "DownlinkCn0");
        Layout<ConstellationSignal>("Part", "Terms", "Links", "Eirp", "Carrier");
        Layout<ConstellationSignalBound>("SnrADb", "SnrBDb", "OutputSnrDb", "Sigma");

        // Every export the library has is declared, and nothing else.
        var declared = typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static)
            .Where(m => m.GetCustomAttributes(typeof(DllImportAttribute), false).Length > 0)
            .Select(m => m.Name).OrderBy(s => s, StringComparer.Ordinal).ToArray();
        var exported = File.ReadAllLines(args[1]).Select(s => s.Trim())
            .Where(s => s.Length > 0 && !s.StartsWith("#")).OrderBy(s => s, StringComparer.Ordinal).ToArray();
        Expect("declared exports: missing " + string.Join(", ", exported.Except(declared)) +
               "; extra " + string.Join(", ", declared.Except(exported)), declared.SequenceEqual(exported));

        // Every numeric constant of the header, with its value (the library's own
        // version macros included: the binding is built against this header).
        var constants = typeof(Native).GetFields(BindingFlags.Public | BindingFlags.Static)
            .Where(f => f.IsLiteral).ToDictionary(f => f.Name, f => Convert.ToDouble(f.GetRawConstantValue()));
        var define = new System.Text.RegularExpressions.Regex(
            @"^#define QUORVANE_([A-Z0-9_]+)\s+\(?(-?[0-9][0-9.e+-]*)\)?\s*$");
        foreach (var line in File.ReadAllLines(args[2]))
        {
            var m = define.Match(line);
            if (!m.Success) continue;
            var name = m.Groups[1].Value;
            double want = double.Parse(m.Groups[2].Value, System.Globalization.CultureInfo.InvariantCulture);
            Expect("constant " + name + " = " + m.Groups[2].Value + (constants.ContainsKey(name)
                   ? ", .NET " + constants[name] : ": not declared"),
                   constants.ContainsKey(name) && BitConverter.DoubleToInt64Bits(constants[name]) ==
                   BitConverter.DoubleToInt64Bits(want));
        }

        // Values, bit for bit.
        var g = Library.Gdop2X1D(sat1, sat2, station, reference, region, step, sigmaTime, sigmaPos);
        Expect("GDOP_Matrix_2X1D", Same(refs["out.gdop_2x1d.values"], Grid(g)) &&
               g.Values.GetLength(0) == (int)refs["out.gdop_2x1d.dims"][0]);
        Expect("map axes", g.Lat[0] == region.LatMin && g.Lat[1] == region.LatMin + step &&
               g.Lon.Length == g.Values.GetLength(1));
        Expect("GDOP_Matrix_DTFO", Same(refs["out.gdop_dtfo.values"], Grid(Library.GdopDtfo(m1, m2,
               reference, region, step, sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier))));
        Expect("GDOP_Matrix_2DFO", Same(refs["out.gdop_2dfo.values"], Grid(Library.Gdop2Dfo(m1, m2, m3,
               region, step, sigmaFreq, sigmaPos, sigmaVel, carrier))));
        Expect("Error_Ellipse_2X1D", Same(refs["out.ellipse_2x1d"], Library.Ellipse2X1D(sat1, sat2,
               station, reference, target, sigmaTime, sigmaPos, probability)));
        Expect("Error_Ellipse_DTFO", Same(refs["out.ellipse_dtfo"], Library.EllipseDtfo(m1, m2, reference,
               target, sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, probability)));
        Expect("Error_Ellipse_2DFO", Same(refs["out.ellipse_2dfo"], Library.Ellipse2Dfo(m1, m2, m3,
               target, sigmaFreq, sigmaPos, sigmaVel, carrier, probability)));
        var P = Library.Covariance2X1D(sat1, sat2, station, reference, sigmaTime, sigmaPos, lonLat);
        Expect("Covariance_Points_2X1D", Same(refs["out.cov_2x1d"], P));
        var P0 = P.Cast<double>().Take(9).ToArray();
        var e = Library.Ellipse(P0, target, probability);
        Expect("Ellipse_Parameters", Same(refs["out.ellipse_parameters"], new[] { e.EastVariance,
               e.NorthVariance, e.EastNorthCovariance, e.SigmaMajor, e.SigmaMinor, e.Phi, e.Kappa,
               e.AzimuthDeg, e.Cep50, e.R95 }));
        Expect("Covariance_Points_DTFO", Same(refs["out.cov_dtfo"], Library.CovarianceDtfo(m1, m2,
               reference, sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, lonLat)));
        Expect("Covariance_Points_2DFO", Same(refs["out.cov_2dfo"], Library.Covariance2Dfo(m1, m2, m3,
               sigmaFreq, sigmaPos, sigmaVel, carrier, lonLat)));
        var sensors = new[] { sat1, sat2 };
        Expect("Elevation_Points", Same(refs["out.elevation"], Library.Elevations(sensors, lonLat, height)));
        Expect("Visibility_Points", Library.Visible(sensors, lonLat, height, mask)
               .Select(b => b ? 1.0 : 0.0).SequenceEqual(refs["out.visible"]));
        Expect("Library_Version", Library.LibraryVersion().Major >= 1);

        var c = FromReference();
        Expect("Check_Constellation", Library.Check(c) == (int)refs["status.check"][0]);
        Expect("GDOP_Matrix_Constellation", Same(refs["out.gdop_constellation.values"],
               Grid(Library.GdopConstellation(c, region, step))));
        Expect("Error_Ellipse_Constellation", Same(refs["out.ellipse_constellation"],
               Library.EllipseConstellation(c, target, probability)));
        Expect("Covariance_Points_Constellation", Same(refs["out.cov_constellation"],
               Library.CovarianceConstellation(c, lonLat)));
        Expect("Budget_Points_Constellation", Same(refs["out.budget_position1"],
               Library.BudgetConstellation(c, lonLat, Native.SOURCE_POSITION, 1)));

        var sight = FromReference();
        sight.ElevationMaskDeg = refs["in.sight"][0];
        sight.GroundAlwaysInSight = refs["in.sight"][1] == Native.SIGHT_GROUND_ALWAYS;
        var sl = refs["in.sight_lonlat"];
        var sightLonLat = new double[sl.Length / 2, 2];
        Buffer.BlockCopy(sl, 0, sightLonLat, 0, sl.Length * sizeof(double));
        Expect("Measurements_Used_Constellation", Library.MeasurementsUsed(sight, sightLonLat)
               .Select(u => (double)u).SequenceEqual(refs["out.used"]));
        Expect("Covariance_Points_Constellation in partial sight", Same(refs["out.cov_sight"],
               Library.CovarianceConstellation(sight, sightLonLat)));
        var si = refs["in.signal"];
        var ss = Library.Signal(si[0], si[1], si[2], si[3], si[4], si[5], si[6]);
        Expect("Signal_Sigmas", Same(refs["out.signal"], new[] { ss.SigmaTime, ss.SigmaFreq,
               ss.EffectiveSnrDb, ss.OutputSnrDb, (double)ss.AboveThreshold }));
        var badSight = FromReference();
        badSight.ElevationMaskDeg = 200.0;

        // Masked maps: NaN exactly where a satellite is below the mask, and the visibility.
        var mk = refs["in.masked"];
        var far = new GridRegion(mk[0], mk[1], mk[2], mk[3]);
        double farStep = mk[4], farMask = mk[5];
        var masked = new[] {
            Tuple.Create("out.masked_2x1d", Library.GdopMasked2X1D(sat1, sat2, station, reference, far, farStep,
                                                                   sigmaTime, sigmaPos, farMask)),
            Tuple.Create("out.masked_dtfo", Library.GdopMaskedDtfo(m1, m2, reference, far, farStep, sigmaTime,
                                                                   sigmaFreq, sigmaPos, sigmaVel, carrier,
                                                                   refCarrier, farMask)),
            Tuple.Create("out.masked_2dfo", Library.GdopMasked2Dfo(m1, m2, m3, far, farStep, sigmaFreq, sigmaPos,
                                                                   sigmaVel, carrier, farMask)),
        };
        foreach (var mm in masked)
        {
            string key = mm.Item1;
            var map = mm.Item2;
            var dimsWant = refs[key + ".dims"];
            Expect(key + " values", Same(refs[key + ".values"], Grid(map)) &&
                   map.Values.GetLength(0) == (int)dimsWant[0] && map.Values.GetLength(1) == (int)dimsWant[1]);
            Expect(key + " visible", map.Visible.Cast<bool>().Select(b => b ? 1.0 : 0.0)
                   .SequenceEqual(refs[key + ".visible"]));
            var hidden = map.Values.Cast<double>().Select(double.IsNaN).ToArray();
            Expect(key + " hides", hidden.Any(h => h) && hidden.Any(h => !h) &&
                   hidden.SequenceEqual(map.Visible.Cast<bool>().Select(b => !b)));
            Expect(key + " axes", map.Lat[0] == far.LatMin && map.Lon[0] == far.LonMin &&
                   map.Lat.Length == map.Values.GetLength(0) && map.Lon.Length == map.Values.GetLength(1));
        }

        // The signal part: every difference's SNRs and bound, and P formed from them.
        var sgT = refs["in.signal_terms"];
        var sgL = refs["in.signal_links"];
        var sgE = refs["in.signal_emitter"];
        var cg = FromReference();
        cg.Signal = new SignalPart
        {
            Eirp = sgE[0], Carrier = sgE[1],
            Terms = new[] { new ConstellationSignalTerms { Bandwidth = sgT[0], IntegrationTime = sgT[1],
                                                           RmsBandwidthFactor = sgT[2], RmsDurationFactor = sgT[3],
                                                           ThresholdDb = sgT[4] } },
            Links = Enumerable.Range(0, 3).Select(k => new ConstellationLink { GOverT = sgL[3 * k],
                        FixedLoss = sgL[3 * k + 1], DownlinkCn0 = sgL[3 * k + 2] }).ToArray(),
        };
        var bounds = Library.SignalPoints(cg, lonLat);
        Expect("Signal_Points_Constellation", bounds.GetLength(0) == 3 && bounds.GetLength(1) == 3 &&
               Same(refs["out.signal_points"], bounds.Cast<ConstellationSignalBound>()
                    .SelectMany(b => new[] { b.SnrADb, b.SnrBDb, b.OutputSnrDb, b.Sigma }).ToArray()));
        Expect("P from the signal", Same(refs["out.cov_signal"], Library.CovarianceConstellation(cg, lonLat)));
        // One set of terms per measurement and the links' defaults; the differences' own
        // sigmas are not read.
        var cd = FromReference();
        for (int k = 0; k < 3; ++k) cd.Measurements[k].Sigma = 0.0;
        cd.Signal = new SignalPart
        {
            Eirp = sgE[0], Carrier = sgE[1],
            Terms = Enumerable.Repeat(new ConstellationSignalTerms(sgT[0], sgT[1]), 3).ToArray(),
            Links = new[] { new ConstellationLink(sgL[0], sgL[1], sgL[2]), new ConstellationLink(sgL[3], sgL[4]),
                            new ConstellationLink(sgL[6]) },
        };
        Expect("signal defaults", Same(refs["out.signal_points"], Library.SignalPoints(cd, lonLat)
               .Cast<ConstellationSignalBound>().SelectMany(b => new[] { b.SnrADb, b.SnrBDb, b.OutputSnrDb,
                                                                          b.Sigma }).ToArray()) &&
               Same(refs["out.cov_signal"], Library.CovarianceConstellation(cd, lonLat)));

        // The satellite-covariance part: the first satellite's 6 x 6, the others their sigmas.
        var S = refs["in.satcov"];
        var given = refs["in.satcov_given"];
        var cv = FromReference();
        cv.SatelliteCovariances = new double[3, 6, 6];
        Buffer.BlockCopy(S, 0, cv.SatelliteCovariances, 0, 36 * sizeof(double));
        cv.SatelliteCovarianceGiven = given.Select(flag => flag != 0).ToArray();
        Expect("satellite covariance", Same(refs["out.cov_satcov"], Library.CovarianceConstellation(cv, lonLat)));
        Expect("radial budget", Same(refs["out.budget_radial0"],
               Library.BudgetConstellation(cv, lonLat, Native.SOURCE_RADIAL, 0)));
        // Without flags every satellite takes its covariance: the second's the same 6 x 6.
        var all = FromReference();
        all.SatelliteCovariances = new double[3, 6, 6];
        Buffer.BlockCopy(S, 0, all.SatelliteCovariances, 0, 36 * sizeof(double));
        Buffer.BlockCopy(S, 0, all.SatelliteCovariances, 36 * sizeof(double), 36 * sizeof(double));
        var two1 = FromReference();
        two1.SatelliteCovariances = all.SatelliteCovariances;
        two1.SatelliteCovarianceGiven = new[] { true, true, false };
        Expect("satellite covariance without flags", Same(Library.CovarianceConstellation(two1, lonLat)
               .Cast<double>().ToArray(), Library.CovarianceConstellation(all, lonLat)) &&
               !Same(refs["out.cov_satcov"], Library.CovarianceConstellation(all, lonLat)));

        // An azimuth at the ground receiver beside the differences; an elevation is accepted.
        var an = refs["in.angle"];
        var ca = FromReference();
        ca.Measurements = ca.Measurements.Concat(new[] { Constellation.Azimuth((int)an[0], an[1]) }).ToArray();
        Expect("azimuth", Same(refs["out.cov_angle"], Library.CovarianceConstellation(ca, lonLat)));
        var ce = FromReference();
        ce.Measurements = ce.Measurements.Concat(new[] { Constellation.Elevation((int)an[0], an[1]) }).ToArray();
        Expect("elevation", Library.Check(ce) == Native.OK &&
               Library.CovarianceConstellation(ce, lonLat).Cast<double>().All(v => !double.IsNaN(v)));

        var st = refs["in.solve_start"];
        var sr = Library.Solve(c, refs["in.solve_measured"], refs["in.solve_reference"],
                               new GeoPoint(st[0], st[1], st[2]), 20, 1e-6);
        Expect("Solve_Constellation", Same(refs["out.solve"], new[] { sr.Lon, sr.Lat, sr.Height, sr.X,
               sr.Y, sr.Z, sr.Cost, (double)sr.Status, (double)sr.Iterations }));
        var to = refs["in.trials"];
        var opts = new TrialOptions { Trials = (int)to[0], Seed = (ulong)to[1], FirstIndex = (long)to[2],
                                      Start = (int)to[3], MaxIterations = (int)to[4], PriorSigma = to[5],
                                      AmbiguitySigmas = to[6], Tolerance = to[7] };
        var two = new double[2, 2];
        Array.Copy(lonLat, two, 4);
        var sol = new double[2, opts.Trials, 3];
        var ts = Library.MonteCarlo(c, opts, two, sol);
        for (int k = 0; k < 2; ++k)
        {
            var t = ts[k];
            Expect("Monte_Carlo_Constellation point " + k, Same(refs["out.trials" + k], new[] {
                   t.EastVariance, t.NorthVariance, t.EastNorthCovariance, t.UpVariance, t.BiasEast,
                   t.BiasNorth, t.BiasUp, t.Cep50, t.Ratio, t.BoundEastVariance, t.BoundNorthVariance,
                   t.BoundEastNorthCovariance, t.FailedFraction, t.AmbiguousFraction, t.MeanIterations,
                   (double)t.Trials, (double)t.Kept }));
        }
        Expect("Monte Carlo solutions", Same(refs["out.solutions"], sol));

        // Statuses come back as exceptions carrying them; faults the binding finds in its
        // arguments (shapes the library cannot see) as ArgumentExceptions. Each is one line
        // that starts with the export's name.
        var bad = FromReference();
        bad.Measurements[2].SensorB = 7;
        Expect("bad sensor index status", Library.Check(bad) == (int)refs["status.bad_sensor_index"][0]);
        var badSigma = FromReference(); badSigma.Measurements[0].Sigma = -1.0;
        var pink = FromReference(); pink.Noise = 9;
        var noMeas = FromReference(); noMeas.Measurements = new ConstellationMeasurement[0];
        var badTerm = FromReference();
        badTerm.Signal = new SignalPart { Eirp = sgE[0], Carrier = sgE[1], Links = cg.Signal.Links,
                                          Terms = new[] { new ConstellationSignalTerms(-1.0, sgT[1]) } };
        // Shared noise: the third difference gives the first satellite's channel other terms.
        var unshared = FromReference();
        unshared.Signal = new SignalPart { Eirp = sgE[0], Carrier = sgE[1], Links = cg.Signal.Links,
            Terms = new[] { new ConstellationSignalTerms(sgT[0], sgT[1]), new ConstellationSignalTerms(sgT[0], sgT[1]),
                            new ConstellationSignalTerms(2 * sgT[0], sgT[1]) } };
        var fewLinks = FromReference();
        fewLinks.Signal = new SignalPart { Eirp = sgE[0], Carrier = sgE[1], Terms = cg.Signal.Terms,
                                           Links = cg.Signal.Links.Take(2).ToArray() };
        var twoTerms = FromReference();
        twoTerms.Signal = new SignalPart { Eirp = sgE[0], Carrier = sgE[1], Links = cg.Signal.Links,
                                           Terms = cg.Signal.Terms.Concat(cg.Signal.Terms).ToArray() };
        var notPsd = FromReference();
        notPsd.SatelliteCovariances = new double[3, 6, 6];
        for (int k = 0; k < 6; ++k) notPsd.SatelliteCovariances[0, k, k] = -1.0;
        var covShape = FromReference(); covShape.SatelliteCovariances = new double[3, 3, 3];
        var covFlags = FromReference(); covFlags.SatelliteCovariances = cv.SatelliteCovariances;
        covFlags.SatelliteCovarianceGiven = new[] { true };
        var anglePair = FromReference();
        anglePair.Measurements = ca.Measurements.ToArray();
        anglePair.Measurements[3].SensorB = 0;
        var measured = refs["in.solve_measured"];
        var refMeasured = refs["in.solve_reference"];
        var ss0 = new GeoPoint(st[0], st[1], st[2]);
        var failures = new List<Tuple<string, string, int, Action>>
        {
            Tuple.Create<string, string, int, Action>("signal", "Signal_Sigmas", (int)refs["status.signal_bad"][0],
                () => Library.Signal(0, 0, -1, 1e-3)),
            Tuple.Create<string, string, int, Action>("part", "Measurements_Used_Constellation", Native.ERROR_PART,
                () => Library.MeasurementsUsed(badSight, lonLat)),
            Tuple.Create<string, string, int, Action>("trials", "Monte_Carlo_Constellation", Native.ERROR_NEGATIVE_COUNT,
                () => Library.MonteCarlo(c, new TrialOptions { Trials = -1, AmbiguitySigmas = 5 }, two)),
            Tuple.Create<string, string, int, Action>("sensor index", "Covariance_Points_Constellation",
                Native.ERROR_SENSOR_INDEX, () => Library.CovarianceConstellation(bad, lonLat)),
            Tuple.Create<string, string, int, Action>("sigma", "GDOP_Matrix_Constellation", Native.ERROR_SIGMA,
                () => Library.GdopConstellation(badSigma, region, step)),
            Tuple.Create<string, string, int, Action>("noise kind", "Error_Ellipse_Constellation", Native.ERROR_KIND,
                () => Library.EllipseConstellation(pink, target, probability)),
            Tuple.Create<string, string, int, Action>("no measurements", "Covariance_Points_Constellation",
                Native.ERROR_NO_MEASUREMENTS, () => Library.CovarianceConstellation(noMeas, lonLat)),
            Tuple.Create<string, string, int, Action>("source", "Budget_Points_Constellation", Native.ERROR_SOURCE,
                () => Library.BudgetConstellation(c, lonLat, Native.SOURCE_MEASUREMENT, 0)),
            Tuple.Create<string, string, int, Action>("empty grid", "GDOP_Matrix_2X1D", Native.OK,
                () => Library.Gdop2X1D(sat1, sat2, station, reference, region, 0.0, sigmaTime, sigmaPos)),
            Tuple.Create<string, string, int, Action>("masked empty grid", "GDOP_Matrix_Masked_2X1D", Native.OK,
                () => Library.GdopMasked2X1D(sat1, sat2, station, reference, region, 0.0, sigmaTime, sigmaPos, 5.0)),
            Tuple.Create<string, string, int, Action>("masked NaN step", "GDOP_Matrix_Masked_DTFO", Native.OK,
                () => Library.GdopMaskedDtfo(m1, m2, reference, far, double.NaN, sigmaTime, sigmaFreq, sigmaPos,
                                             sigmaVel, carrier, refCarrier, farMask)),
            Tuple.Create<string, string, int, Action>("no signal", "Signal_Points_Constellation", Native.ERROR_NO_SIGNAL,
                () => Library.SignalPoints(c, lonLat)),
            Tuple.Create<string, string, int, Action>("signal points of a bad description", "Signal_Points_Constellation",
                Native.ERROR_SENSOR_INDEX, () => Library.SignalPoints(bad, lonLat)),
            Tuple.Create<string, string, int, Action>("bad signal term", "Signal_Points_Constellation",
                Native.ERROR_SIGNAL, () => Library.SignalPoints(badTerm, lonLat)),
            Tuple.Create<string, string, int, Action>("signal terms shared", "Covariance_Points_Constellation",
                Native.ERROR_SHARED_SIGMA, () => Library.CovarianceConstellation(unshared, lonLat)),
            Tuple.Create<string, string, int, Action>("covariance value", "Covariance_Points_Constellation",
                Native.ERROR_PART, () => Library.CovarianceConstellation(notPsd, lonLat)),
            Tuple.Create<string, string, int, Action>("angle between two", "Covariance_Points_Constellation",
                Native.ERROR_SENSOR_INDEX, () => Library.CovarianceConstellation(anglePair, lonLat)),
            Tuple.Create<string, string, int, Action>("solve an angle", "Solve_Constellation", Native.ERROR_KIND,
                () => Library.Solve(ca, measured.Concat(new[] { 0.0 }).ToArray(),
                                    refMeasured.Concat(new[] { 0.0 }).ToArray(), ss0)),
            Tuple.Create<string, string, int, Action>("solve a signal", "Solve_Constellation", Native.ERROR_PART,
                () => Library.Solve(cg, measured, refMeasured, ss0)),
            Tuple.Create<string, string, int, Action>("trials a signal", "Monte_Carlo_Constellation", Native.ERROR_PART,
                () => Library.MonteCarlo(cg, opts, two)),
            Tuple.Create<string, string, int, Action>("links per sensor", "Covariance_Points_Constellation",
                BadArgument, () => Library.CovarianceConstellation(fewLinks, lonLat)),
            Tuple.Create<string, string, int, Action>("terms per measurement", "Signal_Points_Constellation",
                BadArgument, () => Library.SignalPoints(twoTerms, lonLat)),
            Tuple.Create<string, string, int, Action>("covariance shape", "Budget_Points_Constellation",
                BadArgument, () => Library.BudgetConstellation(covShape, lonLat, Native.SOURCE_RADIAL, 0)),
            Tuple.Create<string, string, int, Action>("covariance flags", "Check_Constellation",
                BadArgument, () => Library.Check(covFlags)),
            Tuple.Create<string, string, int, Action>("point list shape", "Signal_Points_Constellation",
                BadArgument, () => Library.SignalPoints(cg, new double[2, 3])),
            Tuple.Create<string, string, int, Action>("solve measured", "Solve_Constellation",
                BadArgument, () => Library.Solve(c, measured.Take(2).ToArray(), refMeasured, ss0)),
            Tuple.Create<string, string, int, Action>("solve reference", "Solve_Constellation",
                BadArgument, () => Library.Solve(c, measured, refMeasured.Take(1).ToArray(), ss0)),
            Tuple.Create<string, string, int, Action>("trial solutions shape", "Monte_Carlo_Constellation",
                BadArgument, () => Library.MonteCarlo(c, opts, two, new double[2, opts.Trials + 1, 3])),
        };
        foreach (var f in failures) ExpectFailure(f.Item1, f.Item2, f.Item3, f.Item4);
        // Every status the header names is named in its message.
        foreach (var fi in typeof(Native).GetFields(BindingFlags.Public | BindingFlags.Static)
                     .Where(fi => fi.IsLiteral && fi.Name.StartsWith("ERROR_")))
            Expect("the text of " + fi.Name, QuorvaneException.Text((int)fi.GetRawConstantValue())
                   .Contains("(QUORVANE_" + fi.Name + ", status " + fi.GetRawConstantValue() + ")"));

        NullSafety(sat1, sat2, m1, m2, m3, station, reference, target, region, n);
        Native.freeBuff(IntPtr.Zero);

        // Many buffers released by their handles: nothing leaks into the host's allocator.
        for (int k = 0; k < 2000; ++k)
            Library.Ellipse2Dfo(m1, m2, m3, target, sigmaFreq, sigmaPos, sigmaVel, carrier, probability);
        // Masked maps (two buffers a call) and failing calls with every part pinned.
        for (int k = 0; k < 500; ++k)
        {
            Library.GdopMasked2Dfo(m1, m2, m3, far, farStep, sigmaFreq, sigmaPos, sigmaVel, carrier, farMask);
            try { Library.Solve(cg, measured, refMeasured, ss0); } catch (QuorvaneException) { }
        }
        GC.Collect();
        GC.WaitForPendingFinalizers();

        Console.WriteLine(passed + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
