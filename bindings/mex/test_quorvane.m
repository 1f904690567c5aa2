% Tests of the MEX gateway in Octave: every export against the C library's own values (bit
% for bit, from the reference file the C driver writes), every error identifier, and a map
% drawn with imagesc into a PNG.
%
%   octave-cli --no-gui --path DIR_WITH_MEX test_quorvane.m REFERENCE_FILE PNG_FILE
1;

function ref = read_reference(path)
  ref = struct();
  layouts = {};
  fid = fopen(path, 'r');
  if fid < 0
    error('test:reference', 'cannot open %s', path);
  end
  while true
    line = fgetl(fid);
    if ~ischar(line)
      break;
    end
    parts = strsplit(strtrim(line), ' ');
    if strcmp(parts{1}, 'layout')
      continue;
    end
    key = strrep(parts{1}, '.', '__');
    bits = parts(2:end);
    v = zeros(1, numel(bits));
    for k = 1:numel(bits)
      v(k) = typecast(bitshift(uint64(hex2dec(bits{k}(1:8))), 32) + uint64(hex2dec(bits{k}(9:16))), 'double');
    end
    ref.(key) = v;
  end
  fclose(fid);
end

function same = bits_equal(want, got)
  % Bit for bit, NaN equal to NaN, the sign of zero kept.
  same = isequal(size(want), size(got)) && ...
         isequal(typecast(want(:), 'uint64'), typecast(got(:), 'uint64'));
end

function ok = expect(ok, name, cond)
  global PASSED FAILED
  if cond
    PASSED = PASSED + 1;
  else
    FAILED = FAILED + 1;
    printf('FAILED: %s\n', name);
  end
end

function expect_error(name, id, f)
  try
    f();
    expect(false, [name ' (no error)'], false);
  catch err
    expect(false, sprintf('%s: wanted %s, got %s (%s)', name, id, err.identifier, err.message), ...
           strcmp(err.identifier, id));
  end
end

function G = grid_from(ref, name)
  dims = ref.([name '__dims']);
  G = reshape(ref.([name '__values']), dims(2), dims(1)).';   % row-major by latitude
end

function P = covariances_from(v)
  n = numel(v) / 9;
  P = zeros(3, 3, n);
  for k = 1:n
    P(:, :, k) = reshape(v(9 * (k - 1) + (1:9)), 3, 3).';
  end
end

function C = contour_from(v)
  C = [v(1:2:end).', v(2:2:end).'];
end

function c = constellation_from(ref)
  kinds = {'satellite', 'ground'};
  mkinds = {'tdoa', 'fdoa'};
  for k = 0:2
    s = ref.(sprintf('in__sensor%d', k));
    c.sensors(k + 1).kind = kinds{s(1) + 1};
    c.sensors(k + 1).position = s(2:4);
    c.sensors(k + 1).velocity = s(5:7);
    c.sensors(k + 1).sigmaPos = s(8);
    c.sensors(k + 1).sigmaVel = s(9);
    c.sensors(k + 1).lon = s(10);
    c.sensors(k + 1).lat = s(11);
    c.sensors(k + 1).height = s(12);
    m = ref.(sprintf('in__measurement%d', k));
    c.measurements(k + 1).kind = mkinds{m(1) + 1};
    c.measurements(k + 1).between = m(2:3) + 1;
    c.measurements(k + 1).reference = m(4) + 1;
    c.measurements(k + 1).sigma = m(5);
    c.measurements(k + 1).carrier = m(6);
  end
  r = ref.in__constellation_reference;
  c.references = struct('lon', r(1), 'lat', r(2), 'height', r(3), 'carrier', r(4));
  d = ref.in__constellation;
  noises = {'independent', 'shared'};
  c.noise = noises{d(1) + 1};
  c.height = d(2);
  c.sigmaHeight = d(3);
end

global PASSED FAILED
PASSED = 0;
FAILED = 0;
args = argv();
ref = read_reference(args{1});
png = args{2};

n = num2cell(ref.in__numbers);
[step, sigmaTime, sigmaFreq, sigmaPos, sigmaVel, carrier, refCarrier, probability, mask, height] = n{:};
sat1 = ref.in__sat1; sat2 = ref.in__sat2;
m1 = ref.in__mov1; m2 = ref.in__mov2; m3 = ref.in__mov3;
station = ref.in__station; reference = ref.in__reference; target = ref.in__target;
region = ref.in__region;
lonLat = reshape(ref.in__lonlat, 2, []).';

% Maps, with their axes as the library forms them.
[G, lat, lon] = quorvane('GDOP_Matrix_2X1D', sat1, sat2, station, reference, region, step, ...
                         sigmaTime, sigmaPos);
expect(1, 'GDOP_Matrix_2X1D', bits_equal(grid_from(ref, 'out__gdop_2x1d'), G));
expect(1, 'map axes', isequal(lat, (region(1) + (0:size(G, 1) - 1) * step).') && ...
       numel(lon) == size(G, 2) && lon(1) == region(3));
G = quorvane('GDOP_Matrix_DTFO', m1, m2, reference, region, step, sigmaTime, sigmaFreq, ...
             sigmaPos, sigmaVel, carrier, refCarrier);
expect(1, 'GDOP_Matrix_DTFO', bits_equal(grid_from(ref, 'out__gdop_dtfo'), G));
G2 = quorvane('GDOP_Matrix_2DFO', m1, m2, m3, region, step, sigmaFreq, sigmaPos, sigmaVel, carrier);
expect(1, 'GDOP_Matrix_2DFO', bits_equal(grid_from(ref, 'out__gdop_2dfo'), G2));

% Contours.
C = quorvane('Error_Ellipse_2X1D', sat1, sat2, station, reference, target, sigmaTime, sigmaPos, ...
             probability);
expect(1, 'Error_Ellipse_2X1D', bits_equal(contour_from(ref.out__ellipse_2x1d), C));
C = quorvane('Error_Ellipse_DTFO', m1, m2, reference, target, sigmaTime, sigmaFreq, sigmaPos, ...
             sigmaVel, carrier, refCarrier, probability);
expect(1, 'Error_Ellipse_DTFO', bits_equal(contour_from(ref.out__ellipse_dtfo), C));
C = quorvane('Error_Ellipse_2DFO', m1, m2, m3, target, sigmaFreq, sigmaPos, sigmaVel, carrier, ...
             probability);
expect(1, 'Error_Ellipse_2DFO', bits_equal(contour_from(ref.out__ellipse_2dfo), C));

% Covariances at points and the ellipse numbers.
P = quorvane('Covariance_Points_2X1D', sat1, sat2, station, reference, sigmaTime, sigmaPos, lonLat);
expect(1, 'Covariance_Points_2X1D', bits_equal(covariances_from(ref.out__cov_2x1d), P));
e = quorvane('Ellipse_Parameters', P(:, :, 1), target, probability);
want = ref.out__ellipse_parameters;
got = [e.eastVariance, e.northVariance, e.eastNorthCovariance, e.sigmaMajor, e.sigmaMinor, ...
       e.phi, e.kappa, e.azimuthDeg, e.cep50, e.r95];
expect(1, 'Ellipse_Parameters', bits_equal(want, got));
P = quorvane('Covariance_Points_DTFO', m1, m2, reference, sigmaTime, sigmaFreq, sigmaPos, ...
             sigmaVel, carrier, refCarrier, lonLat);
expect(1, 'Covariance_Points_DTFO', bits_equal(covariances_from(ref.out__cov_dtfo), P));
P = quorvane('Covariance_Points_2DFO', m1, m2, m3, sigmaFreq, sigmaPos, sigmaVel, carrier, lonLat);
expect(1, 'Covariance_Points_2DFO', bits_equal(covariances_from(ref.out__cov_2dfo), P));
P0 = quorvane('Covariance_Points_2DFO', m1, m2, m3, sigmaFreq, sigmaPos, sigmaVel, carrier, zeros(0, 2));
expect(1, 'no points', size(P0, 3) == 0 && size(P0, 1) == 3);

% Line of sight.
E = quorvane('Elevation_Points', [sat1; sat2], lonLat, height);
expect(1, 'Elevation_Points', bits_equal(reshape(ref.out__elevation, 2, []).', E));
V = quorvane('Visibility_Points', [sat1; sat2], lonLat, height, mask);
expect(1, 'Visibility_Points', islogical(V) && isequal(double(V), ref.out__visible.'));

v = quorvane('Library_Version');
expect(1, 'Library_Version', numel(v) == 3 && v(1) >= 1);

% The constellation as a struct.
c = constellation_from(ref);
expect(1, 'Check_Constellation', quorvane('Check_Constellation', c) == ref.status__check);
G = quorvane('GDOP_Matrix_Constellation', c, region, step);
expect(1, 'GDOP_Matrix_Constellation', bits_equal(grid_from(ref, 'out__gdop_constellation'), G));
C = quorvane('Error_Ellipse_Constellation', c, target, probability);
expect(1, 'Error_Ellipse_Constellation', bits_equal(contour_from(ref.out__ellipse_constellation), C));
P = quorvane('Covariance_Points_Constellation', c, lonLat);
expect(1, 'Covariance_Points_Constellation', bits_equal(covariances_from(ref.out__cov_constellation), P));
B = quorvane('Budget_Points_Constellation', c, lonLat, 'position', 2);
expect(1, 'Budget_Points_Constellation', bits_equal(covariances_from(ref.out__budget_position1), B));

% Partial sight and the signal's bound.
cs = c;
cs.elevationMaskDeg = ref.in__sight(1);
cs.groundAlwaysInSight = ref.in__sight(2) == 1;
sightLonLat = reshape(ref.in__sight_lonlat, 2, []).';
expect(1, 'Measurements_Used_Constellation', isequal(quorvane('Measurements_Used_Constellation', cs, sightLonLat), ref.out__used.'));
expect(1, 'partial sight', bits_equal(covariances_from(ref.out__cov_sight), quorvane('Covariance_Points_Constellation', cs, sightLonLat)));
si = num2cell(ref.in__signal);
s = quorvane('Signal_Sigmas', si{:});
expect(1, 'Signal_Sigmas', bits_equal(ref.out__signal, [s.sigmaTime, s.sigmaFreq, s.effectiveSnrDb, s.outputSnrDb, double(s.aboveThreshold)]));
s4 = quorvane('Signal_Sigmas', si{1:4});
expect(1, 'Signal_Sigmas defaults', s4.sigmaTime == s.sigmaTime);
expect_error('signal', 'quorvane:signal', @() quorvane('Signal_Sigmas', 0, 0, -1, 1e-3));
bad = cs; bad.elevationMaskDeg = 200;
expect_error('part', 'quorvane:part', @() quorvane('Measurements_Used_Constellation', bad, lonLat));

% Every error path has its identifier.
bad = c;
bad.measurements(3).between = [1 8];
expect(1, 'Check_Constellation status', quorvane('Check_Constellation', bad) == ref.status__bad_sensor_index);
expect_error('sensor index', 'quorvane:sensorIndex', @() quorvane('GDOP_Matrix_Constellation', bad, region, step));
bad = c; bad.measurements(1).reference = 5;
expect_error('reference index', 'quorvane:referenceIndex', @() quorvane('Covariance_Points_Constellation', bad, lonLat));
bad = c; bad.measurements(1).sigma = -1;
expect_error('sigma', 'quorvane:sigma', @() quorvane('Error_Ellipse_Constellation', bad, target, probability));
bad = c; bad.measurements = bad.measurements([]);
expect_error('no measurements', 'quorvane:noMeasurements', @() quorvane('Covariance_Points_Constellation', bad, lonLat));
bad = c; bad.sensors(3).lon = 1; bad.sensors(1).kind = 'ground'; bad.sensors(1).lon = 0; bad.sensors(1).lat = 0;
bad.measurements(2).between = [1 3];
expect_error('fixed fdoa', 'quorvane:fixedFdoa', @() quorvane('Covariance_Points_Constellation', bad, lonLat));
bad = c; bad.sensors(2).kind = 'balloon';
expect_error('sensor kind', 'quorvane:kind', @() quorvane('Check_Constellation', bad));
bad = c; bad.noise = 'pink';
expect_error('noise kind', 'quorvane:kind', @() quorvane('Check_Constellation', bad));
bad = c; bad.measurements(3).sigma = 2 * sigmaTime;   % shared noise: sensor 1's time twice
expect_error('shared sigma', 'quorvane:sharedSigma', @() quorvane('Covariance_Points_Constellation', bad, lonLat));
expect_error('source', 'quorvane:source', @() quorvane('Budget_Points_Constellation', c, lonLat, 'measurement', 1));
bad = c; bad.sensors = repmat(c.sensors(1), 1, 1025); bad.sensors(2).position = sat2;
expect_error('too many', 'quorvane:tooMany', @() quorvane('Covariance_Points_Constellation', bad, lonLat));
expect_error('empty grid', 'quorvane:noResult', @() quorvane('GDOP_Matrix_2X1D', sat1, sat2, ...
             station, reference, region, 0, sigmaTime, sigmaPos));
expect_error('record length', 'quorvane:badArgument', @() quorvane('GDOP_Matrix_2X1D', sat1(1:2), ...
             sat2, station, reference, region, step, sigmaTime, sigmaPos));
expect_error('argument count', 'quorvane:badArgument', @() quorvane('Error_Ellipse_2DFO', m1));
expect_error('unknown function', 'quorvane:badArgument', @() quorvane('GDOP_Matrix_3X1D'));
expect_error('point list shape', 'quorvane:badArgument', @() quorvane('Covariance_Points_2DFO', ...
             m1, m2, m3, sigmaFreq, sigmaPos, sigmaVel, carrier, [1 2 3]));
expect_error('source name', 'quorvane:badArgument', @() quorvane('Budget_Points_Constellation', ...
             c, lonLat, 'wind', 1));

% A map drawn with imagesc, written to PNG.
warning('off', 'Octave:gnuplot-graphics');
graphics_toolkit('gnuplot');
h = figure('visible', 'off', 'position', [0 0 720 540]);
[G, lat, lon] = quorvane('GDOP_Matrix_2DFO', m1, m2, m3, [30 60 -10 30], 0.25, sigmaFreq, ...
                         sigmaPos, sigmaVel, carrier);
imagesc(lon, lat, G / 1e3);
axis xy;
colorbar;
xlabel('longitude (deg)');
ylabel('latitude (deg)');
title('2DFO GDOP (km) from the MEX gateway');
print(h, png, '-dpngcairo');
info = dir(png);
expect(1, 'PNG written', numel(info) == 1 && info.bytes > 1000);

printf('%d passed, %d failed\n', PASSED, FAILED);
exit(FAILED > 0);
