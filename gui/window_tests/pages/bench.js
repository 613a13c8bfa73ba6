window.__TARVOK__.invoke('quit_app');
